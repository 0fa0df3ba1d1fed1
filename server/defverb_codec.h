// The building and reading of definition verbs (extended header, fixed part,
// texts as (offset, length) pairs into the variable area that follows the
// fixed part, big-endian numbers, 7-byte network dates). A builder writes
// into a zeroed buffer; a reader checks every read against the verb's
// length and every text against its field.
#pragma once

#include <cstdint>
#include <cstring>

#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "verb/vb.h"

namespace smdef {

// The code of a verb that a reader refused.
constexpr int kMalformed = 10;

// A verb under construction: the texts go into the variable area in the
// order of their pairs.
class Builder {
 public:
  Builder(uint32_t code, int fixed, unsigned char* out, int size) : out_(out), size_(size), fixed_(fixed) {
    ok_ = out != nullptr && size >= fixed;
    if (!ok_) return;
    std::memset(out, 0, static_cast<size_t>(fixed));
    out[2] = 8;
    SetFour(out + 4, code);
    used_ = fixed;
  }
  void Text(int at, const char* text) {
    size_t n = text != nullptr ? std::strlen(text) : 0;
    if (!ok_ || used_ + static_cast<int>(n) > size_ || n > 0xFFFF) {
      ok_ = false;
      return;
    }
    SetTwo(out_ + at, static_cast<uint32_t>(used_ - fixed_));
    SetTwo(out_ + at + 2, static_cast<uint32_t>(n));
    if (n > 0) std::memcpy(out_ + used_, text, n);
    used_ += static_cast<int>(n);
  }
  void Two(int at, int16_t value) {
    if (ok_) SetTwo(out_ + at, static_cast<uint16_t>(value));
  }
  void Four(int at, int32_t value) {
    if (ok_) SetFour(out_ + at, static_cast<uint32_t>(value));
  }
  void Date(int at, PackedDate date) {
    if (ok_) SmConvertToNetDate(date, out_ + at);
  }
  // The verb's length, or -1 when it did not fit.
  int Finish() {
    if (!ok_) return -1;
    SetFour(out_ + 8, static_cast<uint32_t>(used_));
    return used_;
  }

 private:
  unsigned char* out_;
  int size_;
  int fixed_;
  int used_ = 0;
  bool ok_ = false;
};

// A received verb: every read is checked against the verb's length.
class Reader {
 public:
  Reader(const char* verbName, const unsigned char* verb, int length, int fixed)
      : name_(verbName), verb_(verb), length_(length), fixed_(fixed) {
    if (verb == nullptr || length < fixed || static_cast<int>(SmGetVerbLength(verb)) != length) Fail("fixed part");
  }
  // A text into `size` bytes (terminated); `required` refuses an empty one.
  void Text(int at, char* target, int size, const char* field, bool required) {
    target[0] = '\0';
    if (!ok_) return;
    int offset = GetTwo(verb_ + at);
    int n = GetTwo(verb_ + at + 2);
    if (fixed_ + offset + n > length_) return Fail(field);
    if (n >= size) return Fail(field);
    if (required && n == 0) return Fail(field);
    std::memcpy(target, verb_ + fixed_ + offset, static_cast<size_t>(n));
    target[n] = '\0';
    if (std::strlen(target) != static_cast<size_t>(n)) return Fail(field);  // an embedded zero byte
  }
  int16_t Two(int at) const { return ok_ ? static_cast<int16_t>(GetTwo(verb_ + at)) : 0; }
  int32_t Four(int at) const { return ok_ ? static_cast<int32_t>(GetFour(verb_ + at)) : 0; }
  // A date; `allowNull` accepts "no date", `allowMax` the latest date.
  void Date(int at, PackedDate* date, const char* field, int allowNull, int allowMax) {
    *date = DATE_NONE;
    if (ok_ && SmConvertFromNetDateChecked(verb_ + at, date, allowNull, allowMax) != 0) Fail(field);
  }
  void Fail(const char* field) {
    if (!ok_) return;
    ok_ = false;
    OUT_DIAG("%s: the %s of the verb (%d bytes) is not valid; the definition is refused.\n", name_, field, length_);
  }
  int Result() const { return ok_ ? 0 : kMalformed; }

 private:
  const char* name_;
  const unsigned char* verb_;
  int length_;
  int fixed_;
  bool ok_ = true;
};

}  // namespace smdef
