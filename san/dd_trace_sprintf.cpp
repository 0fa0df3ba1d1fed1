// The driver trace's own formatter: a small printf that needs no dynamic
// memory, with its number conversions. Used by dd_trace.cpp; see
// san/README.md, "Device-driver code".
#include <cstring>

#include "san/dd.h"
#include "san/dd_int.h"

namespace {

const char kLower[] = "0123456789abcdef";
const char kUpper[] = "0123456789ABCDEF";
// The longest text of one line. FormatLine's buffer needs one byte more for the terminator, so at
// least 256 bytes.
constexpr int kLineLimit = 255;

char gLine[512];

struct Out {
  char* buffer;
  int used;
  // Once 255 characters are stored the rest are dropped silently, so `used` stays a valid index
  // for the terminator.
  void Put(char c) {
    if (used < kLineLimit) buffer[used++] = c;
  }
  void Puts(const char* s, int n) {
    for (int i = 0; i < n; ++i) Put(s[i]);
  }
};

}  // namespace

namespace dd {

// An argument beyond the caller's count, or beyond the five slots of a trace call, reads as 0, so
// a format with too many conversions does not read outside the array.
uint32_t dd_get_long(int n, int count, const DdTraceArg* args) {
  return n < count && n < 5 ? static_cast<uint32_t>(args[n]) : 0;
}

int64_t dd_get_long_long(int n, int count, const DdTraceArg* args) {
  return n < count && n < 5 ? static_cast<int64_t>(static_cast<intptr_t>(args[n])) : 0;
}

// Moves the caller's pointer past every digit but stops adding digits once the value has reached
// 100000, which keeps the int from overflowing: "1234567" gives 123456. Without a digit the result
// is 0 and the pointer stays.
int dd_atoi(const char** text) {
  int value = 0;
  while (**text >= '0' && **text <= '9') {
    if (value < 100000) value = value * 10 + (**text - '0');
    ++*text;
  }
  return value;
}

// Remainders come lowest digit first and are then reversed into `out`: 26 in base 16 yields 'a',
// then '1', and is stored as "1a". The do loop runs at least once, so 0 gives "0". `out` must hold
// all digits and the terminator.
int dd_lltoa(uint64_t value, int base, const char* digits, char* out) {
  char reversed[66];
  int n = 0;
  do {
    reversed[n++] = digits[value % static_cast<unsigned>(base)];
    value /= static_cast<unsigned>(base);
  } while (value != 0);
  for (int i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  out[n] = '\0';
  return n;
}

int dd_itoa(uint32_t value, int base, const char* digits, char* out) { return dd_lltoa(value, base, digits, out); }

int dd_ptoa(uintptr_t value, const char* digits, char* out) { return dd_lltoa(value, 16, digits, out); }

// Each conversion is read in the order flags, width, precision, l's, letter. Numbers and %c
// collect digits, prefix and sign for the common padding at the end, while %s, %% and unknown
// letters write at once and continue with the format. `next` counts the arguments used, including
// those a * takes.
int FormatLine(char* buffer, const char* format, int count, const DdTraceArg* args) {
  Out out{buffer, 0};
  int next = 0;
  for (const char* f = format ? format : "(null)"; *f; ++f) {
    if (*f != '%') {
      out.Put(*f);
      continue;
    }
    ++f;
    bool blank = false, plus = false, alternate = false, left = false, zero = false;
    for (;; ++f) {
      if (*f == ' ') blank = true;
      else if (*f == '+') plus = true;
      else if (*f == '#') alternate = true;
      else if (*f == '-') left = true;
      else if (*f == '0') zero = true;
      else break;
    }
    int width = 0, precision = -1;
    if (*f == '*') {
      width = static_cast<int>(dd_get_long(next++, count, args));
      ++f;
    } else {
      width = dd_atoi(&f);
    }
    if (*f == '.') {
      ++f;
      if (*f == '*') {
        precision = static_cast<int>(dd_get_long(next++, count, args));
        ++f;
      } else {
        precision = dd_atoi(&f);
      }
    }
    // A width taken from * can be negative or huge; the clamp bounds the padding loops below.
    if (width < 0) width = 0;
    if (width > kLineLimit) width = kLineLimit;
    int longs = 0;
    while (*f == 'l') {
      ++longs;
      ++f;
    }
    char letter = *f;
    // A format that ends inside a conversion, such as "50%", stops here; going on would let the
    // loop's ++f step over the terminator.
    if (letter == '\0') break;
    char digits[80];
    int n = 0;
    const char* prefix = "";
    char sign = 0;
    switch (letter) {
      case '%':
        out.Put('%');
        continue;
      case 'c':
        digits[0] = static_cast<char>(dd_get_long(next++, count, args));
        n = 1;
        break;
      case 'd': {
        // Only two or more l's take the full argument; otherwise its low 32 bits are read as
        // signed, so 0xFFFFFFFF prints as -1.
        int64_t v = longs >= 2 ? dd_get_long_long(next++, count, args)
                               : static_cast<int32_t>(dd_get_long(next++, count, args));
        // Negating in unsigned arithmetic also covers the smallest int64_t, whose magnitude does
        // not fit in int64_t.
        uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        if (v < 0) sign = '-';
        else if (plus) sign = '+';
        else if (blank) sign = ' ';
        n = dd_lltoa(magnitude, 10, kLower, digits);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        uint64_t v = longs >= 2 ? static_cast<uint64_t>(dd_get_long_long(next++, count, args))
                                : dd_get_long(next++, count, args);
        int base = letter == 'u' ? 10 : letter == 'o' ? 8 : 16;
        n = dd_lltoa(v, base, letter == 'X' ? kUpper : kLower, digits);
        if (alternate && letter == 'o') prefix = "0";
        if (alternate && v != 0 && letter == 'x') prefix = "0x";
        if (alternate && v != 0 && letter == 'X') prefix = "0X";
        // Hexadecimal is filled with zeros even without the 0 flag: "%4x" of 31 gives "001f". The
        // - flag still wins, as it is tested first.
        if (letter == 'x' || letter == 'X') zero = true;
        break;
      }
      case 'p':
      case 'P': {
        uintptr_t v = static_cast<uintptr_t>(dd_get_long_long(next++, count, args));
        n = dd_ptoa(v, letter == 'P' ? kUpper : kLower, digits);
        if (alternate && v != 0) prefix = letter == 'p' ? "0p" : "0P";
        zero = true;
        break;
      }
      case 's': {
        // Taken straight from the array, because dd_get_long would cut a pointer to 32 bits.
        const char* s = next < count && next < 5 ? reinterpret_cast<const char*>(args[next]) : nullptr;
        ++next;
        if (s == nullptr) s = "(null)";
        int length = static_cast<int>(strnlen(s, kLineLimit + 1));
        if (precision >= 0 && precision < length) length = precision;
        int pad = width > length ? width - length : 0;
        if (!left)
          for (int i = 0; i < pad; ++i) out.Put(' ');
        out.Puts(s, length);
        if (left)
          for (int i = 0; i < pad; ++i) out.Put(' ');
        continue;
      }
      default:
        out.Put(letter);
        continue;
    }
    // Sign and prefix count towards the width. "%#06x" of 31 has a body of 4, so two zeros go
    // between prefix and digits: "0x001f".
    int body = n + static_cast<int>(std::strlen(prefix)) + (sign ? 1 : 0);
    int pad = width > body ? width - body : 0;
    if (left) {
      if (sign) out.Put(sign);
      out.Puts(prefix, static_cast<int>(std::strlen(prefix)));
      out.Puts(digits, n);
      for (int i = 0; i < pad; ++i) out.Put(' ');
    } else if (zero) {
      if (sign) out.Put(sign);
      out.Puts(prefix, static_cast<int>(std::strlen(prefix)));
      for (int i = 0; i < pad; ++i) out.Put('0');
      out.Puts(digits, n);
    } else {
      for (int i = 0; i < pad; ++i) out.Put(' ');
      if (sign) out.Put(sign);
      out.Puts(prefix, static_cast<int>(std::strlen(prefix)));
      out.Puts(digits, n);
    }
  }
  buffer[out.used] = '\0';
  return out.used;
}

}  // namespace dd

// The result lies in one static buffer that the next call overwrites, so it must be used or copied
// before then.
const char* dd_trace_sprintf(const char* format, int argumentCount, DdTraceArg a1, DdTraceArg a2, DdTraceArg a3,
                             DdTraceArg a4, DdTraceArg a5) {
  const DdTraceArg args[5] = {a1, a2, a3, a4, a5};
  dd::FormatLine(gLine, format, argumentCount, args);
  return gLine;
}
