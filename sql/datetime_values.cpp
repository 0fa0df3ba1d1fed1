// sql: the DATE, TIME and TIMESTAMP value types, their binary forms, their
// assignment, and the arithmetic of a calendar value with an interval.
// See sql/README.md ("Values").
#include <cstring>

#include "sql/sql_int.h"

namespace {

using sql::Wide;

// Units asked of the interval conversions below: a year-month interval is counted in months, and
// any other in days for a DATE and in seconds for a TIME or TIMESTAMP.
constexpr int kUnitMonth = 2, kUnitDay = 3, kUnitSecond = 12;

// Filler for the half a value does not hold, and the starting point that parsing and decoding
// overwrite.
SqlTimestamp MinTimestamp() { return SqlTimestamp{gcDate_MinDate, gcTime_MinTime}; }

bool IsDate(const SqlValue* v) { return v->typeClass == SQL_CLASS_DATE; }
bool IsTime(const SqlValue* v) { return v->typeClass == SQL_CLASS_TIME; }

// The date, time or both of any calendar value.
SqlTimestamp Calendar(SqlValue* v) {
  // A DATE seen as a timestamp stands at the minimum time of its day.
  if (IsDate(v)) return SqlTimestamp{v->part.date, gcTime_MinTime};
  if (IsTime(v)) {
    // A TIME has no day of its own, so it borrows the current date of its query. A value made
    // without a query falls back to the minimum date.
    GcDate today = v->query != nullptr ? v->query->currentDate : gcDate_MinDate;
    return SqlTimestamp{today, v->part.time};
  }
  return v->part.timestamp;
}

// Keeps just the half that the value's type holds and marks the value not null. Nothing is
// validated here, so the setters check or adjust before they call it.
void Store(SqlValue* v, const SqlTimestamp& t) {
  if (IsDate(v)) {
    v->part.date = t.date;
  } else if (IsTime(v)) {
    v->part.time = t.time;
    // A TIME holds whole seconds. A timestamp ending in 10:20:30.5 that is assigned to a TIME
    // leaves 10:20:30.
    v->part.time.microsecond = 0;
  } else {
    v->part.timestamp = t;
  }
  v->nullFlag = 0;
}

int Format(const SqlValue* v) { return v->query != nullptr ? v->query->dateTimeFormat : SQL_DTFMT_ISO; }

char* DateTimeValue_Describe(SqlValue* v, char* buffer) {
  return sql::PutDescription(buffer, IsDate(v) ? "DATE" : (IsTime(v) ? "TIME" : "TIMESTAMP"));
}
SqlValue* DateTimeValue_CloneType(SqlValue* v) {
  return IsDate(v) ? sqlDateValue_Create(v->query) : IsTime(v) ? sqlTimeValue_Create(v->query)
                                                               : sqlTimestampValue_Create(v->query);
}
// Only two values of the same class unite; a DATE and a TIMESTAMP, for instance, are refused
// rather than widened.
int DateTimeValue_UnionType(SqlValue* v, SqlValue* other, SqlValue** united) {
  if (other->typeClass != v->typeClass) return -1;
  *united = DateTimeValue_CloneType(v);
  return *united != nullptr ? 0 : -1;
}
void DateTimeValue_SetNull(SqlValue* v) {
  // The content is reset too, so a null value never keeps an old date or time. Store clears the
  // null flag, which is why the flag is set after it.
  Store(v, MinTimestamp());
  v->nullFlag = 1;
}
int DateTimeValue_SetDate(SqlValue* v, GcDate date) {
  // An invalid date is refused before Store, so the value keeps its former content and null flag.
  if (!gcDate_IsValid(&date)) return -1;
  Store(v, SqlTimestamp{date, gcTime_MinTime});
  return 0;
}
int DateTimeValue_SetTime(SqlValue* v, GcTime time) {
  // Dropped before the check, so a fraction of any size cannot make the time invalid.
  time.microsecond = 0;
  if (!gcTime_IsValid(&time)) return -1;
  // The date is only padding here: Store takes the time alone from it for a TIME value.
  Store(v, SqlTimestamp{gcDate_MinDate, time});
  return 0;
}
int DateTimeValue_SetTimestamp(SqlValue* v, SqlTimestamp t) {
  // Unlike the DATE and TIME setters, this one does not fail. One invalid half is enough to send
  // both through the calendar adjustment, and the result is stored.
  if (!gcDate_IsValid(&t.date) || !gcTime_IsValid(&t.time)) {
    t.date = gcDate_Adjust(&t.date);
    t.time = gcTime_Adjust(&t.time);
  }
  Store(v, t);
  return 0;
}
int DateTimeValue_FromChar(SqlValue* v, const char* text, int length) {
  if (text == nullptr) return -1;
  length = sqlValue_Trim(&text, length, 2, ' ');
  if (length <= 0) return -1;
  // Parsing goes into a local, so text that fails halfway leaves the value as it was.
  SqlTimestamp t = MinTimestamp();
  int used;
  if (IsDate(v)) used = sqlValue_Char2Date(text, length, &t.date);
  else if (IsTime(v)) used = sqlValue_Char2Time(text, length, &t.time);
  else used = sqlValue_Char2Timestamp(text, length, &t);
  // The parser reports how many characters it took. Anything left over after a good date or time
  // makes the whole text invalid, as does a count of 0.
  if (used == 0 || used != length) return -1;
  Store(v, t);
  return 0;
}
int DateTimeValue_FormatDateTime(SqlValue* v, int format, char* buffer, int size) {
  if (IsDate(v)) return sqlValue_Date2Char(v->part.date, format, buffer, size);
  // The second argument gives the fraction digits: none for a TIME and 6 for a TIMESTAMP, the same
  // figures GetSecondsPrecision returns.
  if (IsTime(v)) return sqlValue_Time2Char(v->part.time, 0, format, buffer, size);
  return sqlValue_Timestamp2Char(v->part.timestamp, 6, format, buffer, size);
}
int DateTimeValue_ToChar(SqlValue* v, char* buffer, int size) {
  // The format comes from the value's query, or is ISO when there is none.
  return DateTimeValue_FormatDateTime(v, Format(v), buffer, size);
}
int DateTimeValue_Assign(SqlValue* v, SqlValue* source) {
  switch (source->typeClass) {
    case SQL_CLASS_SMALLINT:
    case SQL_CLASS_INTEGER:
    case SQL_CLASS_DECIMAL:
    case SQL_CLASS_FLOAT: {
      // A number converts to a DATE only, read as a day number.
      if (!IsDate(v)) return -1;
      int32_t n;
      // Day numbers start at 1, so zero and negative numbers fail.
      if (source->vector->CastAsInteger(source, &n) != 0 || n < 1) return -1;
      GcDate date = gcDate_MinDate;
      // Day 1 is the minimum date itself, hence the n - 1: the number 32 gives the date 31 days
      // after it.
      if (gcDate_IncrByDays(&date, n - 1) != 0) return -1;
      return DateTimeValue_SetDate(v, date);
    }
    case SQL_CLASS_CHAR:
      // Both sides go through their tables, so the text is parsed by the target's own rules and
      // the parser's result is passed on.
      return v->vector->FromChar(v, source->vector->GetChar_Ptr(source), source->vector->GetChar_Len(source));
    case SQL_CLASS_DATE:
      // A DATE has no time to give a TIME. A TIMESTAMP target receives the date at the minimum
      // time.
      if (IsTime(v)) return -1;
      Store(v, Calendar(source));
      return 0;
    case SQL_CLASS_TIME:
      // A TIME going into a TIMESTAMP is completed with the current date of the source's query,
      // not the target's.
      if (IsDate(v)) return -1;
      Store(v, Calendar(source));
      return 0;
    case SQL_CLASS_TIMESTAMP:
      // All three targets accept a timestamp; Store picks the half that fits.
      Store(v, source->part.timestamp);
      return 0;
    default:
      return -1;
  }
}
int DateTimeValue_Compare(SqlValue* v, SqlValue* other) {
  // A class mismatch gives 1, the same result as "greater", so the answer is an ordering only when
  // both values have one class.
  if (other->typeClass != v->typeClass) return 1;
  if (IsDate(v)) return gcDate_Compare(&v->part.date, &other->part.date);
  if (IsTime(v)) return gcTime_Compare(&v->part.time, &other->part.time);
  // The date decides first and the time only breaks a tie.
  int c = gcDate_Compare(&v->part.timestamp.date, &other->part.timestamp.date);
  return c != 0 ? c : gcTime_Compare(&v->part.timestamp.time, &other->part.timestamp.time);
}
// A date takes two bytes of year, one of month and one of day, and a time takes one each for hour,
// minute and second. A TIMESTAMP adds three for the microseconds: 4 + 3 + 3 = 10.
int DateTimeValue_GetBinaryWidth(SqlValue* v) { return IsDate(v) ? 4 : (IsTime(v) ? 3 : 10); }
// Room for yyyy-mm-dd, for hh:mm:ss, and for both with a separator, a point and six fraction
// digits: 10 + 1 + 8 + 1 + 6 = 26.
int DateTimeValue_GetCharWidth(SqlValue* v) { return IsDate(v) ? 10 : (IsTime(v) ? 8 : 26); }
int DateTimeValue_ToBinary(SqlValue* v, void* buffer, int size) {
  uint8_t b[10];
  int n = 0;
  SqlTimestamp t = Calendar(v);
  if (!IsTime(v)) {
    // Each byte holds a plain number from 0 to 99, not decimal half-bytes. The year 1987 becomes
    // 19 and 87.
    b[n++] = static_cast<uint8_t>(t.date.year / 100);
    b[n++] = static_cast<uint8_t>(t.date.year % 100);
    b[n++] = static_cast<uint8_t>(t.date.month);
    b[n++] = static_cast<uint8_t>(t.date.day);
  }
  if (!IsDate(v)) {
    b[n++] = static_cast<uint8_t>(t.time.hour);
    b[n++] = static_cast<uint8_t>(t.time.minute);
    b[n++] = static_cast<uint8_t>(t.time.second);
  }
  if (v->typeClass == SQL_CLASS_TIMESTAMP) {
    // Six fraction digits go out as three pairs: 123456 becomes 12, 34 and 56.
    b[n++] = static_cast<uint8_t>(t.time.microsecond / 10000);
    b[n++] = static_cast<uint8_t>(t.time.microsecond % 10000 / 100);
    b[n++] = static_cast<uint8_t>(t.time.microsecond % 100);
  }
  // A short buffer gets the leading bytes only, while the full width is still returned, so a
  // caller can see that the form was cut or ask for the size with no buffer.
  if (size > 0 && buffer != nullptr) std::memcpy(buffer, b, static_cast<size_t>(size < n ? size : n));
  return n;
}
int DateTimeValue_FromBinary(SqlValue* v, const void* bytes, int length) {
  // Only the exact width of the type is accepted, which makes the fixed offsets below valid.
  if (length != DateTimeValue_GetBinaryWidth(v)) return -1;
  const auto* b = static_cast<const uint8_t*>(bytes);
  SqlTimestamp t = MinTimestamp();
  int n = 0;
  if (!IsTime(v)) {
    t.date.year = static_cast<int16_t>(b[0] * 100 + b[1]);
    t.date.month = b[2];
    t.date.day = b[3];
    n = 4;
  }
  if (!IsDate(v)) {
    t.time.hour = b[n];
    t.time.minute = b[n + 1];
    t.time.second = b[n + 2];
  }
  // These offsets follow four date bytes and three time bytes.
  if (v->typeClass == SQL_CLASS_TIMESTAMP) t.time.microsecond = b[7] * 10000 + b[8] * 100 + b[9];
  // Decoded fields pass through the setters: a bad DATE or TIME is refused, while a bad TIMESTAMP
  // is adjusted.
  if (IsDate(v)) return DateTimeValue_SetDate(v, t.date);
  if (IsTime(v)) return DateTimeValue_SetTime(v, t.time);
  return DateTimeValue_SetTimestamp(v, t);
}
int DateTimeValue_GetHighDtField(SqlValue* v) { return IsTime(v) ? SQL_DT_HOUR : SQL_DT_YEAR; }
int DateTimeValue_GetLowDtField(SqlValue* v) { return IsDate(v) ? SQL_DT_DAY : SQL_DT_SECOND; }
int DateTimeValue_GetSecondsPrecision(SqlValue* v) { return v->typeClass == SQL_CLASS_TIMESTAMP ? 6 : 0; }
// This getter and the two after it read their part without looking at the class. That holds
// because each is installed only in the table of the type it suits.
GcDate DateTimeValue_GetDate(SqlValue* v) { return v->part.date; }
GcTime DateTimeValue_GetTime(SqlValue* v) { return v->part.time; }
SqlTimestamp DateTimeValue_GetTimestamp(SqlValue* v) { return v->part.timestamp; }
SqlTimestamp DateTimeValue_ToTimestamp(SqlValue* v) { return Calendar(v); }
int DateTimeValue_CastAsInteger(SqlValue* v, int32_t* n) {
  *n = static_cast<int32_t>(gcDate_DayOfEpoch(&v->part.date));
  return 0;
}
DecInt DateTimeValue_ExtractDtField(SqlValue* v, int field) {
  SqlTimestamp t = Calendar(v);
  // Calendar fills in the missing half, so these flags make a field the type does not have read as
  // 0 instead of as the filler.
  bool date = !IsTime(v), time = !IsDate(v);
  switch (field) {
    case SQL_DT_SECOND:
      if (!time) break;
      if (v->typeClass == SQL_CLASS_TIMESTAMP) {
        // The seconds of a TIMESTAMP come back as a count of microseconds, six decimal places
        // scaled away: 30.5 seconds gives 30500000. The largest, 59999999, fits in 32 bits.
        DecInt d = DecInt_FromLong(t.time.second * 1000000 + t.time.microsecond);
        return d;
      }
      return DecInt_FromLong(t.time.second);
    case SQL_DT_MINUTE: return DecInt_FromLong(time ? t.time.minute : 0);
    case SQL_DT_HOUR: return DecInt_FromLong(time ? t.time.hour : 0);
    case SQL_DT_DAY: return DecInt_FromLong(date ? t.date.day : 0);
    case SQL_DT_MONTH: return DecInt_FromLong(date ? t.date.month : 0);
    case SQL_DT_YEAR: return DecInt_FromLong(date ? t.date.year : 0);
    default: break;
  }
  return DecInt_FromLong(0);
}

bool Fits32(Wide x) { return x >= INT32_MIN && x <= INT32_MAX; }

// operand + interval (op 0) or operand - interval (op 1) into the value.
int DateTimeValue_Math(SqlValue* v, SqlValue* operand, SqlValue* interval, int op) {
  // The interval must be the second operand, and the calendar operand must have the class of the
  // result.
  if ((op != SQL_MATH_ADD && op != SQL_MATH_SUBTRACT) || operand->typeClass != v->typeClass ||
      interval->typeClass != SQL_CLASS_INTERVAL)
    return -1;
  SqlTimestamp t = Calendar(operand);
  int sign = op == SQL_MATH_SUBTRACT ? -1 : 1;
  bool yearMonth = interval->comparisonClass == SQL_CMP_YEAR_MONTH;
  if (yearMonth || IsDate(v)) {
    // A TIME has no months to move.
    if (IsTime(v)) return -1;
    // A year-month interval moves a DATE or TIMESTAMP by months; any other interval moves a DATE
    // by whole days.
    Wide n = sign * sql::WideOf(sqlValue_GetInterval_InUnit(interval, yearMonth ? kUnitMonth : kUnitDay, 0));
    // The range is checked while the count is still wide, because the cast for the calendar call
    // would lose the upper bits.
    if (!Fits32(n)) return -1;
    int rc = yearMonth ? gcDate_IncrByMonths(&t.date, static_cast<int32_t>(n))
                       : gcDate_IncrByDays(&t.date, static_cast<int32_t>(n));
    if (rc < 0) return -1;
  } else if (IsTime(v)) {
    Wide s = sign * sql::WideOf(sqlValue_GetInterval_InUnit(interval, kUnitSecond, 0));
    // The remainder keeps the sign and stays within a day, so the cast is exact. Adding 25 hours,
    // 90000 seconds, moves the clock by 3600.
    gcTime_IncrBySeconds(&t.time, static_cast<int32_t>(s % 86400), 0);  // the day carry is dropped
    t.time.microsecond = 0;
  } else {
    Wide m = sign * sql::WideOf(sqlValue_GetInterval_InUnit(interval, kUnitSecond, 6));
    // Division truncates toward zero, so every piece has the sign of the whole. Taking away
    // 90000.5 seconds gives u = -500000 and s = -90000, then r = -3600 and d = -1.
    Wide u = m % 1000000, s = m / 1000000;
    Wide r = s % 86400, d = s / 86400;
    // Moving the clock can itself cross midnight, and those days join the whole days already split
    // off.
    d += gcTime_IncrBySeconds(&t.time, static_cast<int32_t>(r), static_cast<int32_t>(u));
    if (d != 0) {
      // A day count or date out of range returns before Store, so the value is left unchanged.
      if (!Fits32(d) || gcDate_IncrByDays(&t.date, static_cast<int32_t>(d)) != 0) return -1;
    }
  }
  Store(v, t);
  return 0;
}

// left - right into the interval value, in its own unit.
int DateTimeValue_FindInterval(SqlValue* left, SqlValue* right, SqlValue* interval) {
  if (right->typeClass != left->typeClass || interval->typeClass != SQL_CLASS_INTERVAL) return -1;
  bool yearMonth = interval->comparisonClass == SQL_CMP_YEAR_MONTH;
  SqlTimestamp a = Calendar(left), b = Calendar(right);
  if (yearMonth) {
    if (IsTime(left)) return -1;
    // The difference is handed to the interval in months with no decimal places; the interval
    // turns it into its own fields and its result is returned.
    return sqlValue_SetInterval_InUnit(interval, DecInt_FromLong(gcDate_IntervalMonths(&a.date, &b.date)),
                                       kUnitMonth, 0);
  }
  if (IsDate(left))
    return sqlValue_SetInterval_InUnit(interval, DecInt_FromLong(gcDate_IntervalDays(&a.date, &b.date)), kUnitDay, 0);
  if (IsTime(left))
    return sqlValue_SetInterval_InUnit(interval, DecInt_FromLong(gcTime_IntervalSeconds(&a.time, &b.time, nullptr)),
                                       kUnitSecond, 0);
  int32_t micro = 0;
  int32_t seconds = gcTime_IntervalSeconds(&a.time, &b.time, &micro);
  // Days are widened first because the product far exceeds 32 bits. The terms simply add: 1 day
  // and -3600 seconds make 82800000000 microseconds.
  int64_t total = (int64_t{gcDate_IntervalDays(&a.date, &b.date)} * 86400 + seconds) * 1000000 + micro;
  // A DecInt is built from 32-bit numbers, so the total is split at nine digits and joined again:
  // 82800000000 becomes 82 and 800000000. Both pieces carry the same sign, so the addition
  // restores the total.
  DecInt count = DecInt_FromLong(static_cast<int32_t>(total % 1000000000));
  DecInt high = DecInt_FromLong(static_cast<int32_t>(total / 1000000000));
  DecInt_MultPow10(&high, 9);
  DecInt_Add(&high, count);
  return sqlValue_SetInterval_InUnit(interval, high, kUnitSecond, 6);
}

SqlValueVTable CommonVTable() {
  // Slots not replaced here or in the three tables below keep the default behaviour.
  SqlValueVTable t = sql::DefaultVTable();
  t.Describe = DateTimeValue_Describe;
  t.CloneType = DateTimeValue_CloneType;
  t.UnionType = DateTimeValue_UnionType;
  t.SetNull = DateTimeValue_SetNull;
  t.Assign = DateTimeValue_Assign;
  t.Compare = DateTimeValue_Compare;
  t.FromChar = DateTimeValue_FromChar;
  t.ToChar = DateTimeValue_ToChar;
  t.FromBinary = DateTimeValue_FromBinary;
  t.ToBinary = DateTimeValue_ToBinary;
  t.GetCharWidth = DateTimeValue_GetCharWidth;
  t.GetBinaryWidth = DateTimeValue_GetBinaryWidth;
  // Binary forms have a fixed size, so the length is the width.
  t.GetBinaryLength = DateTimeValue_GetBinaryWidth;
  t.GetHighDtField = DateTimeValue_GetHighDtField;
  t.GetLowDtField = DateTimeValue_GetLowDtField;
  t.ToTimestamp = DateTimeValue_ToTimestamp;
  t.ExtractDtField = DateTimeValue_ExtractDtField;
  t.FormatDateTime = DateTimeValue_FormatDateTime;
  t.Math = DateTimeValue_Math;
  t.FindInterval = DateTimeValue_FindInterval;
  return t;
}

const SqlValueVTable& DateValue_VTable() {
  // Built once, on first use. The values keep a pointer to the table, so it has to live as long as
  // the program.
  static const SqlValueVTable table = [] {
    SqlValueVTable t = CommonVTable();
    t.SetDate = DateTimeValue_SetDate;
    t.GetDate = DateTimeValue_GetDate;
    // Gives a DATE its day number, which a DECIMAL target asks for when a date is assigned to it.
    t.CastAsInteger = DateTimeValue_CastAsInteger;
    return t;
  }();
  return table;
}

const SqlValueVTable& TimeValue_VTable() {
  static const SqlValueVTable table = [] {
    SqlValueVTable t = CommonVTable();
    t.GetSecondsPrecision = DateTimeValue_GetSecondsPrecision;
    t.SetTime = DateTimeValue_SetTime;
    t.GetTime = DateTimeValue_GetTime;
    return t;
  }();
  return table;
}

const SqlValueVTable& TimestampValue_VTable() {
  static const SqlValueVTable table = [] {
    SqlValueVTable t = CommonVTable();
    t.GetSecondsPrecision = DateTimeValue_GetSecondsPrecision;
    t.SetTimestamp = DateTimeValue_SetTimestamp;
    t.GetTimestamp = DateTimeValue_GetTimestamp;
    // Replaces the common version: a full timestamp needs no filling in.
    t.ToTimestamp = DateTimeValue_GetTimestamp;
    return t;
  }();
  return table;
}

SqlValue* Create(SqlQuery* query, const SqlValueVTable& vector, uint32_t typeClass, int32_t comparisonClass) {
  SqlValue* v = sqlValue_Alloc(query, &vector, typeClass, comparisonClass, 0);
  // New values start as null at the minimum date and time. A failed allocation is passed on as a
  // null pointer.
  if (v != nullptr) DateTimeValue_SetNull(v);
  return v;
}

}  // namespace

SqlValue* sqlDateValue_Create(SqlQuery* query) { return Create(query, DateValue_VTable(), SQL_CLASS_DATE, SQL_CMP_DATE); }
SqlValue* sqlTimeValue_Create(SqlQuery* query) { return Create(query, TimeValue_VTable(), SQL_CLASS_TIME, SQL_CMP_TIME); }
SqlValue* sqlTimestampValue_Create(SqlQuery* query) {
  return Create(query, TimestampValue_VTable(), SQL_CLASS_TIMESTAMP, SQL_CMP_TIMESTAMP);
}
