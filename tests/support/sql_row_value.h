// Test support: a row value of the test's own type that records what a
// table's Fetch callback stores in it (text, integer or null). The engine's
// own setters (timestamp, decimal) refuse, as they do for a type without
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "sql/sql_int.h"

namespace zoztest {

struct SqlRowValue {
  SqlValue value;
  bool isNull = false;
  bool set = false;
  int32_t integer = 0;
  std::string text;

  static SqlRowValue* Of(SqlValue* v) { return reinterpret_cast<SqlRowValue*>(v); }
  static void SetNull(SqlValue* v) {
    Of(v)->isNull = true;
    Of(v)->set = true;
  }
  static int SetInteger(SqlValue* v, int32_t n) {
    Of(v)->integer = n;
    Of(v)->isNull = false;
    Of(v)->set = true;
    return 0;
  }
  static int FromChar(SqlValue* v, const char* text, int length) {
    Of(v)->text.assign(text, static_cast<size_t>(length));
    Of(v)->isNull = false;
    Of(v)->set = true;
    return 0;
  }
  static const SqlValueVTable* Vector() {
    static SqlValueVTable vector = [] {
      SqlValueVTable v = sql::DefaultVTable();
      v.SetNull = SetNull;
      v.SetInteger = SetInteger;
      v.FromChar = FromChar;
      return v;
    }();
    return &vector;
  }
  SqlRowValue() {
    std::memset(&value, 0, sizeof(value));
    value.vector = Vector();
  }
};
static_assert(offsetof(SqlRowValue, value) == 0);

}  // namespace zoztest
