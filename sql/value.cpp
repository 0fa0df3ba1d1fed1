// sql: the value framework. Creation by SQL type code, the common first step
// of every type's creator, destruction, the shared slot defaults, the
// accessors that the Fetch callbacks call, and the comparison predicate.
// The types themselves are in sql/*_values.cpp. See sql/README.md ("Values").
#include <cstdio>
#include <cstring>

#include "kernel/pk.h"
#include "kernel/ps.h"
#include "sql/sql_int.h"

// ---------------------------------------------------------------------------
// Slot defaults
// ---------------------------------------------------------------------------

int sqlValue_Default_GetBinaryLength(SqlValue* value) { return value->vector->GetBinaryWidth(value); }
int sqlValue_Default_GetDecimalPrecision(SqlValue*) { return 0; }
int sqlValue_Default_GetDecimalScale(SqlValue*) { return 0; }
int sqlValue_Default_GetStringForm(SqlValue*) { return 1; }
int sqlValue_Default_GetStringMaxLen(SqlValue*) { return 0; }
int sqlValue_Default_GetHighDtField(SqlValue*) { return 0; }
int sqlValue_Default_GetLowDtField(SqlValue*) { return 0; }
int sqlValue_Default_GetIntervalUnit(SqlValue*) { return 0; }
int sqlValue_Default_GetLeadingFieldPrecision(SqlValue*) { return 0; }
int sqlValue_Default_GetSecondsPrecision(SqlValue*) { return 0; }
int sqlValue_Default_GetEnumType(SqlValue*) { return -1; }
int sqlValue_Default_SetBoolean(SqlValue*, int) { return -1; }
int sqlValue_Default_SetSmallInt(SqlValue*, int16_t) { return -1; }
int sqlValue_Default_SetInteger(SqlValue*, int32_t) { return -1; }
int sqlValue_Default_SetDecimal(SqlValue*, DecInt) { return -1; }
int sqlValue_Default_SetFloat(SqlValue*, double) { return -1; }
int sqlValue_Default_SetChar_FromConcat(SqlValue*, const char*, int, const char*, int) { return -1; }
int sqlValue_Default_SetChar_FromFold(SqlValue*, const char*, int, int) { return -1; }
int sqlValue_Default_SetChar_FromHex(SqlValue*, const char*, int) { return -1; }
int sqlValue_Default_SetDate(SqlValue*, GcDate) { return -1; }
int sqlValue_Default_SetTime(SqlValue*, GcTime) { return -1; }
int sqlValue_Default_SetTimestamp(SqlValue*, SqlTimestamp) { return -1; }
int sqlValue_Default_SetInterval(SqlValue*, DecInt) { return -1; }
int sqlValue_Default_SetInterval_InUnit(SqlValue*, DecInt, int, int) { return -1; }
int sqlValue_Default_SetEnum(SqlValue*, int32_t) { return -1; }
int sqlValue_Default_GetBoolean(SqlValue*) { return 0; }
int16_t sqlValue_Default_GetSmallInt(SqlValue*) { return 0; }
int32_t sqlValue_Default_GetInteger(SqlValue*) { return 0; }
DecInt sqlValue_Default_GetDecimal(SqlValue*) { return DecInt_FromLong(0); }
double sqlValue_Default_GetFloat(SqlValue*) { return 0.0; }
const char* sqlValue_Default_GetChar_Ptr(SqlValue*) { return ""; }
int sqlValue_Default_GetChar_Len(SqlValue*) { return 0; }
GcDate sqlValue_Default_GetDate(SqlValue*) { return gcDate_MinDate; }
GcTime sqlValue_Default_GetTime(SqlValue*) { return gcTime_MinTime; }
SqlTimestamp sqlValue_Default_GetTimestamp(SqlValue*) { return SqlTimestamp{gcDate_MinDate, gcTime_MinTime}; }
DecInt sqlValue_Default_GetInterval(SqlValue*) { return DecInt_FromLong(0); }
DecInt sqlValue_Default_GetInterval_InUnit(SqlValue*, int, int) { return DecInt_FromLong(0); }
int32_t sqlValue_Default_GetEnum(SqlValue*) { return 0; }
int sqlValue_Default_FromDouble(SqlValue*, double) { return -1; }
double sqlValue_Default_ToDouble(SqlValue*) { return 0.0; }
SqlTimestamp sqlValue_Default_ToTimestamp(SqlValue*) { return SqlTimestamp{gcDate_MinDate, gcTime_MinTime}; }
int sqlValue_Default_CastAsInteger(SqlValue*, int32_t*) { return -1; }
int sqlValue_Default_CastAsDecimal(SqlValue*, DecInt*, int) { return -1; }
DecInt sqlValue_Default_ExtractDtField(SqlValue*, int) { return DecInt_FromLong(0); }
int sqlValue_Default_FormatDateTime(SqlValue*, int, char* buffer, int size) {
  if (size > 0 && buffer != nullptr) buffer[0] = '\0';
  return 0;
}
int sqlValue_Default_Math(SqlValue*, SqlValue*, SqlValue*, int) { return -1; }
int sqlValue_Default_Negate(SqlValue*) { return -1; }
int sqlValue_Default_FindInterval(SqlValue*, SqlValue*, SqlValue*) { return -1; }
int sqlValue_Default_Sign(SqlValue*) { return 0; }
void sqlValue_Default_Destroy(SqlValue*) {}

namespace sql {

SqlValueVTable DefaultVTable() {
  SqlValueVTable v{};
  v.GetBinaryLength = sqlValue_Default_GetBinaryLength;
  v.GetDecimalPrecision = sqlValue_Default_GetDecimalPrecision;
  v.GetDecimalScale = sqlValue_Default_GetDecimalScale;
  v.GetStringForm = sqlValue_Default_GetStringForm;
  v.GetStringMaxLen = sqlValue_Default_GetStringMaxLen;
  v.GetHighDtField = sqlValue_Default_GetHighDtField;
  v.GetLowDtField = sqlValue_Default_GetLowDtField;
  v.GetIntervalUnit = sqlValue_Default_GetIntervalUnit;
  v.GetLeadingFieldPrecision = sqlValue_Default_GetLeadingFieldPrecision;
  v.GetSecondsPrecision = sqlValue_Default_GetSecondsPrecision;
  v.GetEnumType = sqlValue_Default_GetEnumType;
  v.SetBoolean = sqlValue_Default_SetBoolean;
  v.SetSmallInt = sqlValue_Default_SetSmallInt;
  v.SetInteger = sqlValue_Default_SetInteger;
  v.SetDecimal = sqlValue_Default_SetDecimal;
  v.SetFloat = sqlValue_Default_SetFloat;
  v.SetChar_FromConcat = sqlValue_Default_SetChar_FromConcat;
  v.SetChar_FromFold = sqlValue_Default_SetChar_FromFold;
  v.SetChar_FromHex = sqlValue_Default_SetChar_FromHex;
  v.SetDate = sqlValue_Default_SetDate;
  v.SetTime = sqlValue_Default_SetTime;
  v.SetTimestamp = sqlValue_Default_SetTimestamp;
  v.SetInterval = sqlValue_Default_SetInterval;
  v.SetInterval_InUnit = sqlValue_Default_SetInterval_InUnit;
  v.SetEnum = sqlValue_Default_SetEnum;
  v.GetBoolean = sqlValue_Default_GetBoolean;
  v.GetSmallInt = sqlValue_Default_GetSmallInt;
  v.GetInteger = sqlValue_Default_GetInteger;
  v.GetDecimal = sqlValue_Default_GetDecimal;
  v.GetFloat = sqlValue_Default_GetFloat;
  v.GetChar_Ptr = sqlValue_Default_GetChar_Ptr;
  v.GetChar_Len = sqlValue_Default_GetChar_Len;
  v.GetDate = sqlValue_Default_GetDate;
  v.GetTime = sqlValue_Default_GetTime;
  v.GetTimestamp = sqlValue_Default_GetTimestamp;
  v.GetInterval = sqlValue_Default_GetInterval;
  v.GetInterval_InUnit = sqlValue_Default_GetInterval_InUnit;
  v.GetEnum = sqlValue_Default_GetEnum;
  v.FromDouble = sqlValue_Default_FromDouble;
  v.ToDouble = sqlValue_Default_ToDouble;
  v.ToTimestamp = sqlValue_Default_ToTimestamp;
  v.CastAsInteger = sqlValue_Default_CastAsInteger;
  v.CastAsDecimal = sqlValue_Default_CastAsDecimal;
  v.ExtractDtField = sqlValue_Default_ExtractDtField;
  v.FormatDateTime = sqlValue_Default_FormatDateTime;
  v.Math = sqlValue_Default_Math;
  v.Negate = sqlValue_Default_Negate;
  v.FindInterval = sqlValue_Default_FindInterval;
  v.Sign = sqlValue_Default_Sign;
  v.Destroy = sqlValue_Default_Destroy;
  return v;
}

void TrimBlanks(const char** text, int* length) {
  const char* t = *text;
  int n = *length < 0 || t == nullptr ? 0 : *length;
  while (n > 0 && t[0] == ' ') ++t, --n;
  while (n > 0 && t[n - 1] == ' ') --n;
  *text = t;
  *length = n;
}

char* PutDescription(char* buffer, const char* text) {
  std::snprintf(buffer, SQL_DESCRIBE_SIZE, "%s", text);
  return buffer;
}

int PutText(const char* text, int length, char* buffer, int size) {
  if (size > 0 && buffer != nullptr) {
    int n = length < size - 1 ? length : size - 1;
    std::memcpy(buffer, text, static_cast<size_t>(n));
    buffer[n] = '\0';
  }
  return length;
}

Wide WideOf(const DecInt& d) {
  Wide v = 0;
  for (uint8_t pair : d.digits) v = v * 100 + pair;
  return d.sign < 0 ? -v : v;
}

DecInt DecIntOf(Wide x) {
  DecInt d;
  std::memset(&d, 0, sizeof d);
  bool negative = x < 0;
  if (negative) x = -x;
  for (int k = DECINT_PAIRS - 1; k >= 0 && x != 0; --k) {
    d.digits[k] = static_cast<uint8_t>(x % 100);
    x /= 100;
  }
  bool zero = true;
  for (uint8_t pair : d.digits) zero = zero && pair == 0;
  d.sign = zero ? 0 : (negative ? -1 : 1);
  return d;
}

int PutPacked(const DecInt& digits, int width, void* buffer, int size) {
  uint8_t packed[DECINT_MAX_PACKED];
  if (width > DECINT_MAX_PACKED) width = DECINT_MAX_PACKED;
  DecInt_ToPacked(&digits, packed, width);
  if (size > 0 && buffer != nullptr) std::memcpy(buffer, packed, static_cast<size_t>(size < width ? size : width));
  return width;
}

char LocaleDecimalPoint() {
  char point = '.', separator = ',';
  if (psGetLocaleAttributes(&point, &separator) != PS_OK) return '.';
  return point;
}

}  // namespace sql

// ---------------------------------------------------------------------------
// Creation and destruction
// ---------------------------------------------------------------------------

SqlValue* sqlValue_Alloc(SqlQuery* query, const SqlValueVTable* vector, uint32_t typeClass,
                         int32_t comparisonClass, int32_t enumType) {
  if (query == nullptr) return nullptr;
  auto* value = static_cast<SqlValue*>(PK_ALLOC(sizeof(SqlValue)));
  if (value == nullptr) return nullptr;
  std::memset(value, 0, sizeof *value);
  value->query = query;
  value->database = query->database;
  value->bindIndex = -1;
  value->vector = vector;
  value->typeClass = typeClass;
  value->comparisonClass = comparisonClass;
  value->enumType = enumType;
  int index = sqlQuery_BindValue(query, value);
  if (index < 0) {
    PK_FREE(value);
    return nullptr;
  }
  value->bindIndex = index;
  return value;
}

void sqlValue_Destroy(SqlValue* value) {
  if (value == nullptr) return;
  value->vector->Destroy(value);
  sqlQuery_UnbindValue(value->query, value->bindIndex);
  value->bindIndex = -1;
  PK_FREE(value);
}

SqlValue* sqlValue_Create(SqlQuery* query, int typeCode, int length, int scale) {
  switch (typeCode) {
    case SQL_TYPE_BOOLEAN: return sqlBooleanValue_Create(query);
    case SQL_TYPE_SMALLINT: return sqlSmallIntValue_Create(query);
    case SQL_TYPE_INTEGER: return sqlIntegerValue_Create(query);
    case SQL_TYPE_DECIMAL: return sqlDecimalValue_Create(query, 0, length, scale);
    case SQL_TYPE_NUMERIC: return sqlDecimalValue_Create(query, 1, length, scale);
    case SQL_TYPE_REAL: return sqlFloatValue_Create(query, 0);
    case SQL_TYPE_FLOAT: return sqlFloatValue_Create(query, 1);
    case SQL_TYPE_DOUBLE: return sqlFloatValue_Create(query, 2);
    case SQL_TYPE_CHAR: return sqlCharValue_Create(query, length, 0);
    case SQL_TYPE_VARCHAR: return sqlCharValue_Create(query, length, 1);
    case SQL_TYPE_DATE: return sqlDateValue_Create(query);
    case SQL_TYPE_TIME: return sqlTimeValue_Create(query);
    case SQL_TYPE_TIMESTAMP: return sqlTimestampValue_Create(query);
    case SQL_TYPE_ENUMERATED: return sqlEnumValue_Create(query, length);
    default: break;
  }
  if (typeCode >= SQL_TYPE_INTERVAL_FIRST && typeCode <= SQL_TYPE_INTERVAL_LAST) {
    int unit = typeCode - SQL_TYPE_INTERVAL_FIRST;
    bool withSeconds = typeCode == 19 || typeCode == 22 || typeCode == 24 || typeCode == 25;
    return sqlIntervalValue_Create(query, unit, length, withSeconds ? scale : 0);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Accessors
// ---------------------------------------------------------------------------

uint32_t sqlValue_GetType(SqlValue* v) { return v->typeClass; }
int sqlValue_GetCharWidth(SqlValue* v) { return v->vector->GetCharWidth(v); }
int sqlValue_GetBinaryWidth(SqlValue* v) { return v->vector->GetBinaryWidth(v); }
int sqlValue_GetBinaryLength(SqlValue* v) { return v->vector->GetBinaryLength(v); }
int sqlValue_GetStringForm(SqlValue* v) { return v->vector->GetStringForm(v); }
int sqlValue_GetStringMaxLen(SqlValue* v) { return v->vector->GetStringMaxLen(v); }
int sqlValue_GetHighDtField(SqlValue* v) { return v->vector->GetHighDtField(v); }
int sqlValue_GetLowDtField(SqlValue* v) { return v->vector->GetLowDtField(v); }
int sqlValue_GetIntervalUnit(SqlValue* v) { return v->vector->GetIntervalUnit(v); }
int sqlValue_GetLeadingFieldPrecision(SqlValue* v) { return v->vector->GetLeadingFieldPrecision(v); }
int sqlValue_GetSecondsPrecision(SqlValue* v) { return v->vector->GetSecondsPrecision(v); }
int sqlValue_GetEnumType(SqlValue* v) { return v->vector->GetEnumType(v); }
int sqlValue_SetSmallInt(SqlValue* v, int16_t n) { return v->vector->SetSmallInt(v, n); }
int sqlValue_SetDecimal(SqlValue* v, DecInt d) { return v->vector->SetDecimal(v, d); }
int sqlValue_SetFloat(SqlValue* v, double d) { return v->vector->SetFloat(v, d); }
int sqlValue_SetChar_FromConcat(SqlValue* v, const char* a, int la, const char* b, int lb) {
  return v->vector->SetChar_FromConcat(v, a, la, b, lb);
}
int sqlValue_SetChar_FromFold(SqlValue* v, const char* t, int n, int upper) {
  return v->vector->SetChar_FromFold(v, t, n, upper);
}
int sqlValue_SetChar_FromHex(SqlValue* v, const char* t, int n) { return v->vector->SetChar_FromHex(v, t, n); }
int sqlValue_SetDate(SqlValue* v, GcDate d) { return v->vector->SetDate(v, d); }
int sqlValue_SetTime(SqlValue* v, GcTime t) { return v->vector->SetTime(v, t); }
int sqlValue_SetTimestamp(SqlValue* v, SqlTimestamp t) { return v->vector->SetTimestamp(v, t); }
int sqlValue_SetInterval(SqlValue* v, DecInt d) { return v->vector->SetInterval(v, d); }
int sqlValue_SetInterval_InUnit(SqlValue* v, DecInt d, int unit, int sp) {
  return v->vector->SetInterval_InUnit(v, d, unit, sp);
}
int sqlValue_SetEnum(SqlValue* v, int32_t o) { return v->vector->SetEnum(v, o); }
int16_t sqlValue_GetSmallInt(SqlValue* v) { return v->vector->GetSmallInt(v); }
DecInt sqlValue_GetDecimal(SqlValue* v) { return v->vector->GetDecimal(v); }
double sqlValue_GetFloat(SqlValue* v) { return v->vector->GetFloat(v); }
DecInt sqlValue_GetInterval(SqlValue* v) { return v->vector->GetInterval(v); }
DecInt sqlValue_GetInterval_InUnit(SqlValue* v, int unit, int sp) { return v->vector->GetInterval_InUnit(v, unit, sp); }
int32_t sqlValue_GetEnum(SqlValue* v) { return v->vector->GetEnum(v); }
int sqlValue_FromDouble(SqlValue* v, double d) { return v->vector->FromDouble(v, d); }
double sqlValue_ToDouble(SqlValue* v) { return v->vector->ToDouble(v); }
SqlTimestamp sqlValue_ToTimestamp(SqlValue* v) { return v->vector->ToTimestamp(v); }
int sqlValue_CastAsInteger(SqlValue* v, int32_t* n) { return v->vector->CastAsInteger(v, n); }
int sqlValue_CastAsDecimal(SqlValue* v, DecInt* d, int scale) { return v->vector->CastAsDecimal(v, d, scale); }
DecInt sqlValue_ExtractDtField(SqlValue* v, int field) { return v->vector->ExtractDtField(v, field); }
int sqlValue_FormatDateTime(SqlValue* v, int format, char* buffer, int size) {
  return v->vector->FormatDateTime(v, format, buffer, size);
}

int sqlValue_TestCompare(SqlValue* left, SqlValue* right, int op) {
  if (left->comparisonClass != right->comparisonClass || left->enumType != right->enumType) return SQL_UNKNOWN;
  return sql::CompareHolds(left->vector->Compare(left, right), op) ? SQL_TRUE : SQL_FALSE;
}
