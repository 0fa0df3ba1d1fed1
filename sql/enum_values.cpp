// sql: enumerated values, whose names and ordinals come from the enumerated
// types of the catalogue. A value whose type is not in the catalogue is
// unresolved: it carries a name but no ordinal. See sql/README.md ("Values").
#include <cmath>
#include <cstdio>
#include <cstring>

#include "sql/sql_int.h"
#include "sql/sql_lex_int.h"

namespace {

// Gives enumerated SQL values their operations: creation, assignment, comparison and conversion to
// and from text, numbers and binary. sqlEnumValue_Create fixes the type and stores its name and
// value count in the value, and the range check relies on that count. Numeric and binary input
// goes through EnumValue_SetEnum, while text goes through EnumValue_FromChar and a catalogue
// lookup. Value name, ordinal and nullFlag describe one state, so the setters change the three
// together.
SqlEnumPart& Part(SqlValue* v) { return v->part.enumerated; }
bool Resolved(const SqlValue* v) { return v->enumType >= 0; }

char* EnumValue_Describe(SqlValue* v, char* buffer) {
  char text[64];
  std::snprintf(text, sizeof text, "ENUMERATED(%s)", Part(v).typeName != nullptr ? Part(v).typeName : "Unresolved");
  return sql::PutDescription(buffer, text);
}
SqlValue* EnumValue_CloneType(SqlValue* v) { return sqlEnumValue_Create(v->query, v->enumType); }
int EnumValue_UnionType(SqlValue* v, SqlValue* other, SqlValue** united) {
  if (other->typeClass != SQL_CLASS_ENUMERATED || other->enumType != v->enumType) return -1;
  *united = EnumValue_CloneType(v);
  return *united != nullptr ? 0 : -1;
}
void EnumValue_SetNull(SqlValue* v) {
  Part(v).valueName = nullptr;
  Part(v).ordinal = -1;
  v->nullFlag = 1;
}
// Accepts ordinals from 0 to valueCount - 1: in a type of three values, 2 is stored and 3 returns
// -1. A refused ordinal leaves the old value in place. An unresolved value has no type to take a
// name from, so it is refused too.
int EnumValue_SetEnum(SqlValue* v, int32_t ordinal) {
  if (!Resolved(v) || ordinal < 0 || ordinal >= Part(v).valueCount) return -1;
  Part(v).ordinal = ordinal;
  Part(v).valueName = sqlDatabase_GetEnumValueName(v->database, v->enumType, ordinal);
  v->nullFlag = 0;
  return 0;
}
int EnumValue_FromChar(SqlValue* v, const char* text, int length) {
  sql::TrimBlanks(&text, &length);
  const char* name = nullptr;
  int ordinal = -1, type = -1;
  // A resolved value is looked up within its own type. Without a type the lookup gets just the
  // text, and the type and ordinal it reports are dropped, so the value stays unresolved with
  // ordinal -1.
  int rc = Resolved(v) ? sqlDatabase_ResolveEnumValueOrd(v->database, v->enumType, text, length, &name, &ordinal)
                       : sqlDatabase_ResolveEnumValue(v->database, text, length, &name, &type, &ordinal);
  if (rc != 0) return -1;
  Part(v).valueName = name;
  Part(v).ordinal = Resolved(v) ? ordinal : -1;
  v->nullFlag = 0;
  return 0;
}
int EnumValue_ToChar(SqlValue* v, char* buffer, int size) {
  const char* name = Part(v).valueName != nullptr ? Part(v).valueName : "";
  return sql::PutText(name, static_cast<int>(std::strlen(name)), buffer, size);
}
int EnumValue_Assign(SqlValue* v, SqlValue* source) {
  switch (source->typeClass) {
    case SQL_CLASS_SMALLINT:
    case SQL_CLASS_INTEGER:
    case SQL_CLASS_DECIMAL:
    case SQL_CLASS_FLOAT:
    case SQL_CLASS_INTERVAL: {
      int32_t n;
      if (source->vector->CastAsInteger(source, &n) != 0) return -1;
      return EnumValue_SetEnum(v, n);
    }
    case SQL_CLASS_CHAR:
      return EnumValue_FromChar(v, source->vector->GetChar_Ptr(source), source->vector->GetChar_Len(source));
    case SQL_CLASS_ENUMERATED: {
      const SqlEnumPart& s = source->part.enumerated;
      // If either side lacks a type, an ordinal has no common meaning, so the value passes by
      // name. This is how an unresolved literal takes on the type of the other operand.
      if (!Resolved(v) || source->enumType < 0) {
        const char* name = s.valueName != nullptr ? s.valueName : "";
        return EnumValue_FromChar(v, name, static_cast<int>(std::strlen(name)));
      }
      // Between two different types the ordinal is carried over, not the name: ordinal 1 becomes
      // the second value of the target type, or fails if that type has fewer than two.
      if (source->enumType != v->enumType) return EnumValue_SetEnum(v, s.ordinal);
      Part(v).valueName = s.valueName;
      Part(v).ordinal = s.ordinal;
      v->nullFlag = 0;
      return 0;
    }
    default:
      return -1;
  }
}
int EnumValue_Compare(SqlValue* v, SqlValue* other) {
  if (other->typeClass != SQL_CLASS_ENUMERATED) return 1;
  // Order follows the ordinals, not the spelling of the names. Unresolved values and values of
  // different types end at 1, the same answer as "greater".
  if (Resolved(v) && other->enumType == v->enumType) {
    int a = Part(v).ordinal, b = other->part.enumerated.ordinal;
    return a < b ? -1 : (a > b ? 1 : 0);
  }
  return 1;
}
// Null and unresolved values hold ordinal -1 but read as 0, which is also the ordinal of a type's
// first value. The number alone cannot tell these cases apart.
int32_t Ordinal(SqlValue* v) { return Part(v).ordinal < 0 ? 0 : Part(v).ordinal; }
int EnumValue_FromBinary(SqlValue* v, const void* bytes, int length) {
  if (length != 4) return -1;
  int32_t ordinal;
  std::memcpy(&ordinal, bytes, 4);
  return EnumValue_SetEnum(v, ordinal);
}
int EnumValue_ToBinary(SqlValue* v, void* buffer, int size) {
  // Writes the stored ordinal, so a null gives -1 here and not 0. The return value is 4 even when
  // a smaller buffer took fewer bytes.
  int32_t ordinal = Part(v).ordinal;
  if (size > 0 && buffer != nullptr) std::memcpy(buffer, &ordinal, static_cast<size_t>(size < 4 ? size : 4));
  return 4;
}
int EnumValue_GetCharWidth(SqlValue*) { return SQL_NAME_MAX; }
int EnumValue_GetBinaryWidth(SqlValue*) { return 4; }
int EnumValue_GetEnumType(SqlValue* v) { return v->enumType; }
int32_t EnumValue_GetEnum(SqlValue* v) { return Ordinal(v); }
int EnumValue_FromDouble(SqlValue* v, double d) {
  // The negated test also refuses NaN, and it must come before the cast, which is undefined for a
  // double outside the int32_t range. Fractions are cut towards zero: 2.9 gives 2.
  if (!(d >= -2147483648.0 && d <= 2147483647.0)) return -1;
  return EnumValue_SetEnum(v, static_cast<int32_t>(std::trunc(d)));
}
double EnumValue_ToDouble(SqlValue* v) { return Ordinal(v); }
int EnumValue_CastAsInteger(SqlValue* v, int32_t* n) {
  *n = Ordinal(v);
  return 0;
}
int EnumValue_CastAsDecimal(SqlValue* v, DecInt* digits, int scale) {
  DecInt d = DecInt_FromLong(Ordinal(v));
  // The ordinal is scaled up to fit the decimal: 3 at scale 2 becomes 300. A result longer than 31
  // digits fails and leaves *digits untouched.
  if (DecInt_MultPow10(&d, scale < 0 ? 0 : scale) != 0 || DecInt_GetLength(&d) > 31) return -1;
  *digits = d;
  return 0;
}

const SqlValueVTable& EnumValue_VTable() {
  static const SqlValueVTable table = [] {
    SqlValueVTable t = sql::DefaultVTable();
    t.Describe = EnumValue_Describe;
    t.CloneType = EnumValue_CloneType;
    t.UnionType = EnumValue_UnionType;
    t.SetNull = EnumValue_SetNull;
    t.Assign = EnumValue_Assign;
    t.Compare = EnumValue_Compare;
    t.FromChar = EnumValue_FromChar;
    t.ToChar = EnumValue_ToChar;
    t.FromBinary = EnumValue_FromBinary;
    t.ToBinary = EnumValue_ToBinary;
    t.GetCharWidth = EnumValue_GetCharWidth;
    t.GetBinaryWidth = EnumValue_GetBinaryWidth;
    t.GetBinaryLength = EnumValue_GetBinaryWidth;
    t.GetEnumType = EnumValue_GetEnumType;
    t.SetEnum = EnumValue_SetEnum;
    t.GetEnum = EnumValue_GetEnum;
    t.FromDouble = EnumValue_FromDouble;
    t.ToDouble = EnumValue_ToDouble;
    t.CastAsInteger = EnumValue_CastAsInteger;
    t.CastAsDecimal = EnumValue_CastAsDecimal;
    return t;
  }();
  return table;
}

}  // namespace

SqlValue* sqlEnumValue_Create(SqlQuery* query, int enumType) {
  SqlDatabase* database = query != nullptr ? query->database : nullptr;
  // A type number outside the catalogue's range is not an error: the value is created unresolved,
  // with enumType and valueCount both -1.
  bool resolved = enumType >= 0 && enumType < sqlDatabase_GetEnumTypeCount(database);
  SqlValue* v = sqlValue_Alloc(query, &EnumValue_VTable(), SQL_CLASS_ENUMERATED, SQL_CMP_ENUMERATED, resolved ? enumType : -1);
  if (v == nullptr) return nullptr;
  SqlEnumPart& p = v->part.enumerated;
  p.typeName = resolved ? sqlDatabase_GetEnumTypeName(database, enumType) : nullptr;
  p.valueCount = resolved ? sqlDatabase_GetEnumValueCount(database, enumType) : -1;
  EnumValue_SetNull(v);
  return v;
}
