// Column helpers of the policy tables and the mapping of failed table calls.
#include <cstring>

#include "kernel/out.h"
#include "policy/pm_int.h"

namespace pm {

// Setters fill a table column from a C value and the Take functions read one back, with strings
// held as pointer and length. Text and date setters keep the caller's pointer, so those bytes must
// outlive the column's use. Null and "" both give a string column of length 0.
void TextCol(ColumnVector& c, const char* text) {
  c = ColumnVector{};
  size_t n = text != nullptr ? std::strlen(text) : 0;
  if (n == 0) {
    c.type = TB_COL_STRING;
    c.pointer = nullptr;
    c.value = 0;
    return;
  }
  c.type = TB_COL_STRING;
  c.pointer = const_cast<char*>(text);
  c.value = static_cast<uint32_t>(n);
}

void IntCol(ColumnVector& c, int32_t value) {
  c = ColumnVector{};
  c.type = TB_COL_INT32;
  c.value = static_cast<uint32_t>(value);
}

void ShortCol(ColumnVector& c, int16_t value) {
  c = ColumnVector{};
  c.type = TB_COL_INT16;
  // The cast through 16 bits stores -1 as 65535, without sign extension.
  c.value = static_cast<uint16_t>(value);
}

void DateCol(ColumnVector& c, unsigned char* bytes, PackedDate date) {
  DateToBytes(date, bytes);
  c = ColumnVector{};
  c.type = TB_COL_STRING;
  c.pointer = bytes;
  c.value = PACKED_DATE_LENGTH;
}

int TakeText(const ColumnVector& c, char* target, int size) {
  target[0] = '\0';
  if (c.type != TB_COL_STRING || c.pointer == nullptr || c.value == 0) return 0;
  // One byte is kept for the terminator: a size of 31 takes 30 characters.
  if (c.value >= static_cast<uint32_t>(size)) return -1;
  std::memcpy(target, c.pointer, c.value);
  target[c.value] = '\0';
  return 0;
}

PackedDate TakeDate(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr || c.value != PACKED_DATE_LENGTH) return DATE_NONE;
  return DateFromBytes(static_cast<const unsigned char*>(c.pointer));
}

int MapTableFailure(const char* file, int line, int number, int code, const char* table, bool messages) {
  if (code == TB_DB_FULL) {
    if (messages) outMsgf(1607);
    return PM_DB_FULL;
  }
  if (code == TB_LOG_FULL) {
    if (messages) outMsgf(1606);
    return PM_LOG_FULL;
  }
  // `messages` silences the two full conditions above, but not this report.
  outMsgf(number, file, line, code, table);
  return PM_FAILED;
}

}  // namespace pm
