// Column encodings: the record form that the database engine stores as keys
// and records, the network form that TbOp verbs carry, the key comparison
// that orders the record form, and the diagnostic printing of encoded keys.
// See database/README.md ("Column encodings").
#include <cmath>
#include <cstdint>
#include <cstring>

#include "database/tbcol.h"
#include "kernel/out.h"
#include "kernel/pk.h"

namespace {

// Header bytes of the record form.
constexpr uint8_t kHeaderNull = 0x00;
constexpr uint8_t kHeaderPlusInfinity = 0x05;
constexpr uint8_t kHeaderMinusInfinity = 0x06;
constexpr uint8_t kHeaderExtended = 0x07;
constexpr uint8_t kHeaderString = 0x80;
constexpr uint8_t kHeaderLongString = 0xFF;
constexpr uint8_t kNegative = 0x08;
constexpr int kShortStringMax = 126;

// Network type bytes.
constexpr uint8_t kNetString = 128;

// What a record-form column holds, as the parser found it.
enum ColumnKind {
  kKindNull,
  kKindSmallInt,  // 8, 16 or 32 bits
  kKindInt64,
  kKindPlusInfinity,
  kKindMinusInfinity,
  kKindDouble,
  kKindPacked,
  kKindString,
  kKindUnknown,
};

struct RecordColumn {
  ColumnKind kind = kKindNull;
  uint32_t type = 0;           // TbColumnType
  int negative = 0;
  uint32_t magnitude = 0;      // small integers
  uint32_t high = 0;           // 64-bit integers
  uint32_t low = 0;
  const uint8_t* bytes = nullptr;  // string, packed-decimal or double bytes
  int length = 0;              // their number (content bytes of strings and decimals)
  int total = 0;               // bytes of the column, header included
};

// Minimal number of bytes of a value, least significant first (0 for 0).
int ByteCount(uint32_t value) {
  int n = 0;
  while (value != 0) {
    ++n;
    value >>= 8;
  }
  return n;
}

inline uint32_t LittleEndian(const uint8_t* bytes, int n) {
  uint32_t value = 0;
  for (int i = n - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// The value bytes of a non-negative 64-bit integer column whose header is
// p[0], `left` bytes available: its minimal byte count checked, the words
// into *high and *low (left as they are for a value of 4 bytes or fewer in
// *high). The bytes the column takes, header included, or -1.
int Int64Words(const uint8_t* p, int left, uint32_t* high, uint32_t* low) {
  int length = (p[0] >> 4) == 0 ? 8 : p[0] >> 4;
  if (left < 1 + length) return -1;
  if (length <= 4) {
    if (length > 1 && p[length] == 0) return -1;
    *low = LittleEndian(p + 1, length);
  } else {
    int highBytes = length - 4;
    if (p[highBytes] == 0) return -1;
    *high = LittleEndian(p + 1, highBytes);
    *low = LittleEndian(p + 1 + highBytes, 4);
  }
  return 1 + length;
}

void PutLittleEndian(uint8_t* out, uint32_t value, int n) {
  for (int i = 0; i < n; ++i) {
    out[i] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

// The length and header bytes of a string column (header `p[0]` with the
// string bit) of at most `remaining` bytes: 0, or -1 when malformed.
inline int StringHeader(const uint8_t* p, long remaining, int* length, int* headerBytes) {
  if (p[0] == kHeaderLongString) {
    if (remaining < 3) return -1;
    *length = p[1] | (p[2] << 8);
    if (*length <= kShortStringMax || *length > TB_MAX_RECORD_STRING) return -1;
    *headerBytes = 3;
  } else {
    *length = p[0] & 0x7F;
    *headerBytes = 1;
  }
  return remaining - *headerBytes < *length ? -1 : 0;
}

// Parses one record-form column of at most `remaining` bytes, checking
// everything a well-formed column must satisfy (the forms TbEncodeCols
// writes, minimal byte counts included): 0, or -1.
int ParseRecordColumn(const uint8_t* p, long remaining, RecordColumn* c) {
  *c = RecordColumn{};
  if (remaining < 1) return -1;
  uint8_t h = p[0];
  if (h == kHeaderNull) {
    c->kind = kKindNull;
    c->type = TB_COL_NULL;
    c->total = 1;
    return 0;
  }
  if ((h & kHeaderString) != 0) {
    int length;
    int headerBytes;
    if (StringHeader(p, remaining, &length, &headerBytes) != 0) return -1;
    c->kind = kKindString;
    c->type = TB_COL_STRING;
    c->bytes = p + headerBytes;
    c->length = length;
    c->total = headerBytes + length;
    return 0;
  }
  int type = h & 0x07;
  int negative = (h & kNegative) != 0;
  int nibble = h >> 4;
  switch (type) {
    case TB_COL_INT8:
      if (h == 0x01) {
        c->total = 1;
      } else if (h == 0x11) {
        if (remaining < 2 || p[1] == 0) return -1;
        c->magnitude = p[1];
        c->total = 2;
      } else {
        return -1;
      }
      c->kind = kKindSmallInt;
      c->type = TB_COL_INT8;
      return 0;
    case TB_COL_INT16:
    case TB_COL_INT32: {
      int most = type == TB_COL_INT16 ? 2 : 4;
      if (nibble > most || remaining < 1 + nibble) return -1;
      if (nibble == 0 && negative) return -1;        // no negative zero
      if (nibble > 0 && p[nibble] == 0) return -1;   // not minimal
      uint32_t magnitude = LittleEndian(p + 1, nibble);
      uint32_t limit = type == TB_COL_INT16 ? 0x7FFFu : 0x7FFFFFFFu;
      if (magnitude > limit + (negative ? 1u : 0u)) return -1;
      c->kind = kKindSmallInt;
      c->type = static_cast<uint32_t>(type);
      c->negative = negative;
      c->magnitude = magnitude;
      c->total = 1 + nibble;
      return 0;
    }
    case TB_COL_INT64: {
      if (negative) return -1;
      int total = Int64Words(p, remaining, &c->high, &c->low);
      if (total < 0) return -1;
      c->kind = kKindInt64;
      c->type = TB_COL_INT64;
      c->total = total;
      return 0;
    }
    case TB_COL_PLUS_INFINITY:
    case TB_COL_MINUS_INFINITY:
      if (h != type) return -1;
      c->kind = type == TB_COL_PLUS_INFINITY ? kKindPlusInfinity : kKindMinusInfinity;
      c->type = static_cast<uint32_t>(type);
      c->total = 1;
      return 0;
    case TB_COL_EXTENDED: {
      if (remaining < 2) return -1;
      c->type = TB_COL_EXTENDED;
      if (p[1] == TB_EXT_DOUBLE) {
        if (h != kHeaderExtended || remaining < 10) return -1;
        c->kind = kKindDouble;
        c->bytes = p + 2;
        c->length = 8;
        c->total = 10;
        return 0;
      }
      if (p[1] != TB_EXT_PACKED) return -1;
      int length;
      int headerBytes;
      if (nibble != 0) {
        length = nibble;
        headerBytes = 2;
      } else {
        if (remaining < 3) return -1;
        length = p[2];
        if (length < 8) return -1;
        headerBytes = 3;
      }
      if (remaining - headerBytes < length) return -1;
      if ((p[headerBytes + length - 1] & 0x0F) != 0) return -1;  // the sign nibble is kept in the header
      c->kind = kKindPacked;
      c->negative = negative;
      c->bytes = p + headerBytes;
      c->length = length;
      c->total = headerBytes + length;
      return 0;
    }
    default:
      return -1;
  }
}

// Length of a column of a well-formed key, without bounds (the key's own
// header bytes say how long it is).
int ColumnLength(const uint8_t* p) {
  uint8_t h = p[0];
  if ((h & kHeaderString) != 0) return h == kHeaderLongString ? 3 + (p[1] | (p[2] << 8)) : 1 + (h & 0x7F);
  int type = h & 0x07;
  if (type == TB_COL_INT64 && h < 16) return 9;
  if (type == TB_COL_EXTENDED && h != kHeaderNull) {
    if (p[1] == TB_EXT_DOUBLE) return 10;
    if (p[1] == TB_EXT_PACKED) return (h >> 4) != 0 ? 2 + (h >> 4) : 3 + p[2];
    return 2;
  }
  return 1 + (h >> 4);
}

// The order of the column classes, for keys whose columns disagree in type.
int ClassRank(const uint8_t* p) {
  uint8_t h = p[0];
  if ((h & kHeaderString) != 0) return 6;
  switch (h & 0x07) {
    case TB_COL_INT8:
    case TB_COL_INT16:
    case TB_COL_INT32: return 1;
    case TB_COL_INT64: return 2;
    case TB_COL_EXTENDED:
      if (p[1] == TB_EXT_DOUBLE) return 3;
      if (p[1] == TB_EXT_PACKED) return 4;
      return 5;
    default: return 7;
  }
}

int Sign(int64_t difference) { return difference < 0 ? -1 : (difference > 0 ? 1 : 0); }

inline int64_t SmallIntValue(const uint8_t* p) {
  uint8_t h = p[0];
  uint32_t magnitude = (h & 0x07) == TB_COL_INT8 ? (h == 0x11 ? p[1] : 0) : LittleEndian(p + 1, h >> 4);
  return (h & kNegative) != 0 ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

inline uint64_t Int64Value(const uint8_t* p) {
  uint8_t h = p[0];
  int length = (h >> 4) == 0 ? 8 : (h >> 4);
  if (length <= 4) return LittleEndian(p + 1, length);
  int highBytes = length - 4;
  return (static_cast<uint64_t>(LittleEndian(p + 1, highBytes)) << 32) | LittleEndian(p + 1 + highBytes, 4);
}

// The digit bytes of a packed decimal of a well-formed key.
void PackedDigits(const uint8_t* p, const uint8_t** digits, int* length) {
  int nibble = p[0] >> 4;
  if (nibble != 0) {
    *digits = p + 2;
    *length = nibble;
  } else {
    *digits = p + 3;
    *length = p[2];
  }
}

// Compares the magnitudes of two packed decimals, aligned on their last byte.
int ComparePackedMagnitudes(const uint8_t* a, int lengthA, const uint8_t* b, int lengthB) {
  int length = lengthA > lengthB ? lengthA : lengthB;
  for (int i = 0; i < length; ++i) {
    int atA = i - (length - lengthA);
    int atB = i - (length - lengthB);
    uint8_t x = atA >= 0 ? a[atA] : 0;
    uint8_t y = atB >= 0 ? b[atB] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// The order of `n` bytes as memcmp gives it (-1, 0, 1), eight at a time
// inline: a key column's text is short, and a call costs as much as the
// comparison.
inline int CompareBytes(const uint8_t* x, const uint8_t* y, int n) {
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t u, v;
    std::memcpy(&u, x + k, 8);
    std::memcpy(&v, y + k, 8);
    if (u != v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      u = __builtin_bswap64(u);
      v = __builtin_bswap64(v);
#endif
      return u < v ? -1 : 1;
    }
  }
  for (; k < n; ++k)
    if (x[k] != y[k]) return x[k] < y[k] ? -1 : 1;
  return 0;
}

// Compares one column of the same class: -1, 0, 1 as for ascending order.
int CompareColumn(const uint8_t* a, const uint8_t* b, int rank) {
  switch (rank) {
    case 1: return Sign(SmallIntValue(a) - SmallIntValue(b));
    case 2: {
      uint64_t x = Int64Value(a);
      uint64_t y = Int64Value(b);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case 3: {
      double x;
      double y;
      std::memcpy(&x, a + 2, sizeof(x));
      std::memcpy(&y, b + 2, sizeof(y));
      if (x < y) return -1;
      if (x > y) return 1;
      return 0;  // equal or unordered
    }
    case 4: {
      int negativeA = (a[0] & kNegative) != 0;
      int negativeB = (b[0] & kNegative) != 0;
      if (negativeA != negativeB) return negativeA ? -1 : 1;
      const uint8_t* digitsA;
      const uint8_t* digitsB;
      int lengthA;
      int lengthB;
      PackedDigits(a, &digitsA, &lengthA);
      PackedDigits(b, &digitsB, &lengthB);
      int d = ComparePackedMagnitudes(digitsA, lengthA, digitsB, lengthB);
      return negativeA ? -d : d;
    }
    case 6: {
      int lengthA = ColumnLength(a) - (a[0] == kHeaderLongString ? 3 : 1);
      int lengthB = ColumnLength(b) - (b[0] == kHeaderLongString ? 3 : 1);
      const uint8_t* x = a + (a[0] == kHeaderLongString ? 3 : 1);
      const uint8_t* y = b + (b[0] == kHeaderLongString ? 3 : 1);
      int d = std::memcmp(x, y, static_cast<size_t>(lengthA < lengthB ? lengthA : lengthB));
      if (d != 0) return d < 0 ? -1 : 1;
      return lengthA < lengthB ? -1 : (lengthA > lengthB ? 1 : 0);
    }
    default: return a[0] < b[0] ? -1 : (a[0] > b[0] ? 1 : 0);
  }
}

// The packed bytes of a decimal with its sign nibble restored (13 negative,
// 12 positive), into `out`.
void RestorePacked(const RecordColumn& c, uint8_t* out) {
  std::memcpy(out, c.bytes, static_cast<size_t>(c.length));
  out[c.length - 1] = static_cast<uint8_t>((out[c.length - 1] & 0xF0) | (c.negative ? 0x0D : 0x0C));
}

// Copies a string's or decimal's bytes into the caller's buffer and points
// the element at them, counting them against the row's content limit: 0, or
// -1 when the limit or the buffer would be passed.
int PlaceContent(const uint8_t* bytes, int length, uint8_t* target, int bufferSize, int* used, int* content,
                 ColumnVector* v) {
  *content += length;
  if (*content > TB_MAX_CONTENT) return -1;
  if (length > 0) {
    if (target == nullptr || bufferSize - *used < length) return -1;
    std::memcpy(target + *used, bytes, static_cast<size_t>(length));
    v->pointer = target + *used;
    *used += length;
  }
  v->value = static_cast<uint32_t>(length);
  return 0;
}

// Where a decoder puts a row's strings and decimals.
struct DecodeTarget {
  uint8_t* buffer;
  int size;
  int used;
  int content;
};

// Decodes one record-form column into `v`: the bytes it takes, or -1.
int DecodeRecordColumn(const uint8_t* p, int left, DecodeTarget* t, ColumnVector* v) {
  // The commonest columns of catalogue rows, a null and a short string, take
  // the same checks as ParseRecordColumn's without its general parse.
  if (left >= 1) {
    uint8_t h = p[0];
    if (h == kHeaderNull) {
      v->type = TB_COL_NULL;
      return 1;
    }
    if ((h & kHeaderString) != 0 && h != kHeaderLongString) {
      int length = h & 0x7F;
      if (left - 1 < length) return -1;
      v->type = TB_COL_STRING;
      if (PlaceContent(p + 1, length, t->buffer, t->size, &t->used, &t->content, v) != 0) return -1;
      return 1 + length;
    }
    // The small integers, with ParseRecordColumn's checks: 8-bit 0x01 or
    // 0x11 and a nonzero byte; 16- and 32-bit a minimal byte count within
    // the width, no negative zero, the magnitude within the type's range.
    if (h == 0x01 || (h == 0x11 && left >= 2 && p[1] != 0)) {
      v->type = TB_COL_INT8;
      v->value = h == 0x01 ? 0u : p[1];
      return h == 0x01 ? 1 : 2;
    }
    int type = h & 0x07;
    if (type == TB_COL_INT16 || type == TB_COL_INT32) {
      int negative = (h & kNegative) != 0;
      int bytes = h >> 4;
      int most = type == TB_COL_INT16 ? 2 : 4;
      if (bytes > most || left < 1 + bytes || (bytes == 0 && negative) || (bytes > 0 && p[bytes] == 0)) return -1;
      uint32_t magnitude = LittleEndian(p + 1, bytes);
      uint32_t limit = type == TB_COL_INT16 ? 0x7FFFu : 0x7FFFFFFFu;
      if (magnitude > limit + (negative ? 1u : 0u)) return -1;
      v->type = static_cast<uint32_t>(type);
      v->value = negative ? 0u - magnitude : magnitude;
      return 1 + bytes;
    }
  }
  RecordColumn c;
  if (ParseRecordColumn(p, left, &c) != 0) return -1;
  v->type = c.type;
  switch (c.kind) {
    case kKindSmallInt: v->value = c.negative ? 0u - c.magnitude : c.magnitude; break;
    case kKindInt64:
      v->high = c.high;
      v->value = c.low;
      break;
    case kKindDouble:
      v->subtype = TB_EXT_DOUBLE;
      std::memcpy(&v->value, c.bytes, 4);
      std::memcpy(&v->extra, c.bytes + 4, 4);
      break;
    case kKindPacked:
    case kKindString:
      if (PlaceContent(c.bytes, c.length, t->buffer, t->size, &t->used, &t->content, v) != 0) return -1;
      if (c.kind == kKindPacked) {
        v->subtype = TB_EXT_PACKED;
        RestorePacked(c, static_cast<uint8_t*>(v->pointer));
      }
      break;
    default: break;
  }
  return c.total;
}

// Decodes one network-form column into `v`: the bytes it takes, or -1.
int DecodeNetColumn(const uint8_t* p, int left, DecodeTarget* t, ColumnVector* v) {
  uint8_t type = p[0];
  v->type = type;
  switch (type) {
    case TB_COL_NULL:
    case TB_COL_PLUS_INFINITY:
    case TB_COL_MINUS_INFINITY:
      return 1;
    case TB_COL_INT8:
      if (left < 2) return -1;
      v->value = p[1];
      return 2;
    case TB_COL_INT16:
      if (left < 3) return -1;
      v->value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(GetTwo(p + 1))));
      return 3;
    case TB_COL_INT32:
      if (left < 5) return -1;
      v->value = GetFour(p + 1);
      return 5;
    case TB_COL_INT64:
      if (left < 9) return -1;
      v->high = GetFour(p + 1);
      v->value = GetFour(p + 5);
      return 9;
    case kNetString: {
      if (left < 3) return -1;
      int length = GetTwo(p + 1);
      if (length > TB_MAX_NET_STRING || left - 3 < length) return -1;
      if (PlaceContent(p + 3, length, t->buffer, t->size, &t->used, &t->content, v) != 0) return -1;
      return 3 + length;
    }
    default:
      return -1;  // extended (7) and unknown types
  }
}

// Decodes `count` columns with `column`; those past the end of the input are
// null. With `exact` no byte may be left over. The buffer bytes used, or -1.
int DecodeRow(const unsigned char* input, int inputLength, int count, void* buffer, int bufferSize,
              ColumnVector* vector, int exact, int (*column)(const uint8_t*, int, DecodeTarget*, ColumnVector*)) {
  if (vector == nullptr || count < 0 || count > TB_MAX_COLUMNS || inputLength < 0 || bufferSize < 0 ||
      (inputLength > 0 && input == nullptr))
    return -1;
  DecodeTarget target{static_cast<uint8_t*>(buffer), bufferSize, 0, 0};
  int at = 0;
  for (int i = 0; i < count; ++i) {
    vector[i] = ColumnVector{};
    if (at >= inputLength) continue;  // the input ended: null
    int n = column(input + at, inputLength - at, &target, &vector[i]);
    if (n < 0) return -1;
    at += n;
  }
  if (exact && at < inputLength) return -1;  // bytes left over
  return target.used;
}

// Writes one record-form column at `out` (`left` bytes): the bytes written, or -1.
int EncodeRecordColumn(const ColumnVector& c, uint8_t* out, int left, int* content) {
  switch (c.type) {
    case TB_COL_NULL:
      if (left < 1) return -1;
      out[0] = kHeaderNull;
      return 1;
    case TB_COL_INT8: {
      if (left < 2) return -1;
      uint8_t value = static_cast<uint8_t>(c.value & 0xFF);
      if (value == 0) {
        out[0] = 0x01;
        return 1;
      } else {
        out[0] = 0x11;
        out[1] = value;
        return 2;
      }
    }
    case TB_COL_INT16:
    case TB_COL_INT32: {
      if (left < (c.type == TB_COL_INT16 ? 3 : 5)) return -1;
      int32_t value = c.type == TB_COL_INT16 ? static_cast<int16_t>(c.value & 0xFFFF) : static_cast<int32_t>(c.value);
      int negative = value < 0;
      uint32_t magnitude = negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
      int n = ByteCount(magnitude);
      out[0] = static_cast<uint8_t>(c.type + (negative ? kNegative : 0) + n * 16);
      PutLittleEndian(out + 1, magnitude, n);
      return 1 + n;
    }
    case TB_COL_INT64: {
      if (left < 9) return -1;
      if (c.high == 0) {
        int n = ByteCount(c.value);
        if (n == 0) n = 1;
        out[0] = static_cast<uint8_t>(TB_COL_INT64 + n * 16);
        PutLittleEndian(out + 1, c.value, n);
        return 1 + n;
      } else {
        int highBytes = ByteCount(c.high);
        int total = highBytes + 4;
        out[0] = static_cast<uint8_t>(TB_COL_INT64 + (total == 8 ? 0 : total * 16));
        PutLittleEndian(out + 1, c.high, highBytes);
        PutLittleEndian(out + 1 + highBytes, c.value, 4);
        return 1 + total;
      }
    }
    case TB_COL_PLUS_INFINITY:
    case TB_COL_MINUS_INFINITY:
      if (left < 1) return -1;
      out[0] = static_cast<uint8_t>(c.type);
      return 1;
    case TB_COL_EXTENDED:
      if (c.subtype == TB_EXT_DOUBLE) {
        if (left < 10) return -1;
        out[0] = kHeaderExtended;
        out[1] = TB_EXT_DOUBLE;
        std::memcpy(out + 2, &c.value, 4);
        std::memcpy(out + 6, &c.extra, 4);
        return 10;
      } else if (c.subtype == TB_EXT_PACKED) {
        int length = static_cast<int>(c.value);
        if (length < 1 || length > 255 || c.pointer == nullptr) return -1;
        *content += length;
        if (*content > TB_MAX_CONTENT) return -1;
        const uint8_t* packed = static_cast<const uint8_t*>(c.pointer);
        int negative = (packed[length - 1] & 0x01) != 0;
        int headerBytes = length < 8 ? 2 : 3;
        if (left < length + headerBytes) return -1;
        out[0] = static_cast<uint8_t>((length < 8 ? length * 16 : 0) + kHeaderExtended + (negative ? kNegative : 0));
        out[1] = TB_EXT_PACKED;
        if (length >= 8) out[2] = static_cast<uint8_t>(length);
        std::memcpy(out + headerBytes, packed, static_cast<size_t>(length));
        out[headerBytes + length - 1] &= 0xF0;
        return headerBytes + length;
      } else {
        pkAbort("TBCOL992");
        return -1;
      }
    case TB_COL_STRING: {
      int length = static_cast<int>(c.value);
      if (c.value > static_cast<uint32_t>(TB_MAX_RECORD_STRING)) return -1;
      if (length > 0 && c.pointer == nullptr) return -1;
      *content += length;
      if (*content > TB_MAX_CONTENT) return -1;
      if (length <= kShortStringMax) {
        if (left < length + 1) return -1;
        out[0] = static_cast<uint8_t>(kHeaderString + length);
        if (length > 0) std::memcpy(out + 1, c.pointer, static_cast<size_t>(length));
        return 1 + length;
      } else {
        if (left < length + 3) return -1;
        out[0] = kHeaderLongString;
        PutLittleEndian(out + 1, static_cast<uint32_t>(length), 2);
        std::memcpy(out + 3, c.pointer, static_cast<size_t>(length));
        return 3 + length;
      }
    }
    default:
      return -1;
  }
}

// Writes one network-form column at `out` (`left` bytes): the bytes written, or -1.
int EncodeNetColumn(const ColumnVector& c, uint8_t* out, int left, int* content) {
  switch (c.type) {
    case TB_COL_NULL:
      if (left < 1) return -1;
      out[0] = 0;
      return 1;
    case TB_COL_INT8:
      if (left < 2) return -1;
      out[0] = TB_COL_INT8;
      out[1] = static_cast<uint8_t>(c.value & 0xFF);
      return 2;
    case TB_COL_INT16:
      if (left < 3) return -1;
      out[0] = TB_COL_INT16;
      SetTwo(out + 1, c.value & 0xFFFF);
      return 3;
    case TB_COL_INT32:
      if (left < 5) return -1;
      out[0] = TB_COL_INT32;
      SetFour(out + 1, c.value);
      return 5;
    case TB_COL_INT64:
      if (left < 9) return -1;
      out[0] = TB_COL_INT64;
      SetFour(out + 1, c.high);
      SetFour(out + 5, c.value);
      return 9;
    case TB_COL_STRING: {
      if (c.value > static_cast<uint32_t>(TB_MAX_NET_STRING)) return -1;
      int length = static_cast<int>(c.value);
      if (length > 0 && c.pointer == nullptr) return -1;
      *content += length;
      if (*content > TB_MAX_CONTENT || left < 3 + length) return -1;
      out[0] = kNetString;
      SetTwo(out + 1, static_cast<uint32_t>(length));
      if (length > 0) std::memcpy(out + 3, c.pointer, static_cast<size_t>(length));
      return 3 + length;
    }
    default:
      return -1;  // extended columns and infinities have no network form to send
  }
}

// Encodes `count` columns with `column`, each tested for its widest form
// before it is written: the length, or -1.
int EncodeRow(const ColumnVector* vector, int count, unsigned char* output, int outputSize,
              int (*column)(const ColumnVector&, uint8_t*, int, int*)) {
  if (vector == nullptr || output == nullptr || count < 0 || count > TB_MAX_COLUMNS || outputSize < 0) return -1;
  int at = 0;
  int content = 0;
  for (int i = 0; i < count; ++i) {
    int n = column(vector[i], output + at, outputSize - at, &content);
    if (n < 0) return -1;
    at += n;
  }
  return at;
}

// Prints the columns of a key of `length` bytes, at most `count` of them
// (-1: all); returns the number printed.
int PrintColumns(OutputStream* stream, const uint8_t* key, int length, int count, int rendering) {
  int at = 0;
  int printed = 0;
  while (at < length && (count < 0 || printed < count)) {
    RecordColumn c;
    if (ParseRecordColumn(key + at, length - at, &c) != 0) {
      outPrintf(stream, "(Malformed column %d)", printed + 1);
      return printed;
    }
    switch (c.kind) {
      case kKindNull: outPrintf(stream, "(Null)"); break;
      case kKindPlusInfinity: outPrintf(stream, "(+Infinite)"); break;
      case kKindMinusInfinity: outPrintf(stream, "(-Infinite)"); break;
      case kKindSmallInt: {
        uint32_t value = c.negative ? 0u - c.magnitude : c.magnitude;
        if (c.type == TB_COL_INT8) outPrintf(stream, "(%.2X)", value & 0xFF);
        else if (c.type == TB_COL_INT16) outPrintf(stream, "(%.4X)", value & 0xFFFF);
        else outPrintf(stream, "(%.8X)", value);
        break;
      }
      case kKindInt64: outPrintf(stream, "(%.8X%.8X)", c.high, c.low); break;
      case kKindDouble: {
        double value;
        std::memcpy(&value, c.bytes, sizeof(value));
        outPrintf(stream, "(%#010.4E)", value);
        break;
      }
      case kKindPacked: {
        uint8_t packed[256];
        RestorePacked(c, packed);
        outPrintf(stream, "(");
        PrintStr(stream, packed, c.length, 2);
        outPrintf(stream, ")");
        break;
      }
      case kKindString:
        if (c.length == 0) {
          outPrintf(stream, "(<empty string>)");
        } else {
          outPrintf(stream, "(");
          PrintStr(stream, c.bytes, c.length, rendering);
          outPrintf(stream, ")");
        }
        break;
      default: break;
    }
    at += c.total;
    ++printed;
  }
  return printed;
}

}  // namespace

// ===========================================================================
// The record form
// ===========================================================================

int TbEncodeCols(const ColumnVector* vector, int count, unsigned char* output, int outputSize) {
  return EncodeRow(vector, count, output, outputSize, EncodeRecordColumn);
}

int TbDecodeCols(const unsigned char* input, int inputLength, int count, void* buffer, int bufferSize,
                 ColumnVector* vector) {
  return DecodeRow(input, inputLength, count, buffer, bufferSize, vector, 0, DecodeRecordColumn);
}

int TbDecodeColsSelected(const unsigned char* input, int inputLength, int count, uint64_t wanted, void* buffer,
                         int bufferSize, ColumnVector* vector) {
  if (vector == nullptr || count < 0 || count > TB_MAX_COLUMNS || inputLength < 0 || bufferSize < 0 ||
      (inputLength > 0 && input == nullptr))
    return -1;
  DecodeTarget target{static_cast<uint8_t*>(buffer), bufferSize, 0, 0};
  // The columns after the last one asked for are not read.
  int end = 0;
  for (int i = count - 1; i >= 0; --i)
    if ((wanted >> i & 1u) != 0) {
      end = i + 1;
      break;
    }
  for (int i = end; i < count; ++i) vector[i] = ColumnVector{};
  int at = 0;
  for (int i = 0; i < end; ++i) {
    vector[i] = ColumnVector{};
    if (at >= inputLength) continue;  // the input ended: null
    const uint8_t* p = input + at;
    int left = inputLength - at;
    int n = 0;
    if ((wanted >> i & 1u) != 0) {
      n = DecodeRecordColumn(p, left, &target, &vector[i]);
    } else if (p[0] == kHeaderNull) {
      n = 1;  // a column not asked for is passed over with the same checks
    } else if ((p[0] & kHeaderString) != 0 && p[0] != kHeaderLongString) {
      n = 1 + (p[0] & 0x7F);
      if (n > left) n = -1;
    } else if ((p[0] & 0x07) >= TB_COL_INT8 && (p[0] & 0x07) <= TB_COL_INT64) {
      // An integer: its byte count in the header's high nibble (0 for
      // eight bytes of a 64-bit one), within the type's width.
      int type = p[0] & 0x07, bytes = p[0] >> 4;
      if (type == TB_COL_INT64 && bytes == 0) bytes = 8;
      int most = type == TB_COL_INT8 ? 1 : type == TB_COL_INT16 ? 2 : type == TB_COL_INT32 ? 4 : 8;
      n = bytes <= most && 1 + bytes <= left ? 1 + bytes : -1;
    } else {
      RecordColumn c;
      n = ParseRecordColumn(p, left, &c) != 0 ? -1 : c.total;
    }
    if (n < 0) return -1;
    at += n;
  }
  return target.used;
}

namespace {

// A 64-bit integer with ParseRecordColumn's checks (not negative; the byte
// count minimal) into the cleared `v`: the bytes it takes, or -1.
inline int DecodeInt64(const uint8_t* p, int left, ColumnVector* v) {
  if ((p[0] & kNegative) != 0) return -1;
  v->type = TB_COL_INT64;
  return Int64Words(p, left, &v->high, &v->value);
}

// A column's bytes passed over with the checks of its length: the bytes it
// takes, or -1.
inline int PassColumn(const uint8_t* p, int left) {
  uint8_t h = p[0];
  int n;
  if (h == kHeaderNull) {
    n = 1;
  } else if ((h & kHeaderString) != 0 && h != kHeaderLongString) {
    n = 1 + (h & 0x7F);
  } else if ((h & 0x07) >= TB_COL_INT8 && (h & 0x07) <= TB_COL_INT64) {
    // An integer: its byte count in the header's high nibble (0 for
    // eight bytes of a 64-bit one), within the type's width.
    int type = h & 0x07, bytes = h >> 4;
    if (type == TB_COL_INT64 && bytes == 0) bytes = 8;
    int most = type == TB_COL_INT8 ? 1 : type == TB_COL_INT16 ? 2 : type == TB_COL_INT32 ? 4 : 8;
    if (bytes > most) return -1;
    n = 1 + bytes;
  } else {
    RecordColumn c;
    return ParseRecordColumn(p, left, &c) != 0 ? -1 : c.total;
  }
  return n <= left ? n : -1;
}

// A 16- or 32-bit integer with ParseRecordColumn's checks (a minimal byte
// count within the width, no negative zero, the magnitude within the
// type's range) into the cleared `v`: the bytes it takes, or -1.
inline int DecodeSmallInt(const uint8_t* p, int left, int type, ColumnVector* v) {
  uint8_t h = p[0];
  int negative = (h & kNegative) != 0;
  int bytes = h >> 4;
  int most = type == TB_COL_INT16 ? 2 : 4;
  if (bytes > most || left < 1 + bytes || (bytes == 0 && negative) || (bytes > 0 && p[bytes] == 0)) return -1;
  uint32_t magnitude = 0;
  switch (bytes) {
    case 4: magnitude = static_cast<uint32_t>(p[4]) << 24; [[fallthrough]];
    case 3: magnitude |= static_cast<uint32_t>(p[3]) << 16; [[fallthrough]];
    case 2: magnitude |= static_cast<uint32_t>(p[2]) << 8; [[fallthrough]];
    case 1: magnitude |= p[1]; break;
    default: break;
  }
  uint32_t limit = type == TB_COL_INT16 ? 0x7FFFu : 0x7FFFFFFFu;
  if (magnitude > limit + (negative ? 1u : 0u)) return -1;
  v->type = static_cast<uint32_t>(type);
  v->value = negative ? 0u - magnitude : magnitude;
  return 1 + bytes;
}

// The columns of `wanted` decoded from `input`, of which the caller keeps
// the same bytes at `kept`: texts point there, with the content limit of
// PlaceContent; packed decimals go to the target's buffer. A column not
// asked for is null when its bit is set in `cleared`, else left as it is.
int DecodeInPlace(const uint8_t* input, int inputLength, const uint8_t* kept, int count, uint64_t wanted,
                  uint64_t cleared, DecodeTarget* target, ColumnVector* vector) {
  uint64_t mask = count >= 64 ? ~0ull : (1ull << count) - 1;
  wanted &= mask;
  // The columns after the last one asked for are not read.
  int end = wanted == 0 ? 0 : 64 - __builtin_clzll(wanted);
  for (int i = end; i < count; ++i)
    if ((cleared >> i & 1u) != 0) vector[i] = ColumnVector{};
  int at = 0;
  for (int i = 0; i < end; ++i) {
    ColumnVector* v = &vector[i];
    if ((wanted >> i & 1u) == 0) {
      if ((cleared >> i & 1u) != 0) *v = ColumnVector{};
      if (at >= inputLength) continue;
      int n = PassColumn(input + at, inputLength - at);
      if (n < 0) return -1;
      at += n;
      continue;
    }
    *v = ColumnVector{};
    if (at >= inputLength) continue;  // the input ended: null
    const uint8_t* p = input + at;
    int left = inputLength - at;
    uint8_t h = p[0];
    int n;
    if ((h & kHeaderString) != 0) {
      int length, headerBytes;
      if (StringHeader(p, left, &length, &headerBytes) != 0) return -1;
      target->content += length;
      if (target->content > TB_MAX_CONTENT) return -1;
      v->type = TB_COL_STRING;
      v->value = static_cast<uint32_t>(length);
      if (length > 0) v->pointer = const_cast<uint8_t*>(kept + at + headerBytes);
      n = headerBytes + length;
    } else if (h == kHeaderNull) {
      n = 1;
    } else {
      switch (h & 0x07) {
        case TB_COL_INT8:
          // 0x01 for zero, or 0x11 and a nonzero byte; any other form is
          // malformed.
          v->type = TB_COL_INT8;
          if (h == 0x01) {
            n = 1;
          } else if (h == 0x11 && left >= 2 && p[1] != 0) {
            v->value = p[1];
            n = 2;
          } else {
            n = -1;
          }
          break;
        case TB_COL_INT16:
        case TB_COL_INT32: n = DecodeSmallInt(p, left, h & 0x07, v); break;
        case TB_COL_INT64: n = DecodeInt64(p, left, v); break;
        default: n = DecodeRecordColumn(p, left, target, v); break;
      }
    }
    if (n < 0) return -1;
    at += n;
  }
  return target->used;
}

}  // namespace

// The decoder of every row a local scan reads: started on a cache line of
// its own, so that where the linker happens to put it does not change the
// speed of its loop (a few bytes' shift cost the local backup queries 7%).
__attribute__((aligned(64))) int TbDecodeColsInPlace(const unsigned char* input, int inputLength,
                                                     const unsigned char* kept, int count, uint64_t wanted,
                                                     uint64_t cleared, void* buffer, int bufferSize,
                                                     ColumnVector* vector) {
  if (vector == nullptr || count < 0 || count > TB_MAX_COLUMNS || inputLength < 0 || bufferSize < 0 ||
      (inputLength > 0 && (input == nullptr || kept == nullptr)))
    return -1;
  DecodeTarget target{static_cast<uint8_t*>(buffer), bufferSize, 0, 0};
  return DecodeInPlace(input, inputLength, kept, count, wanted, cleared, &target, vector);
}

// The key length of every row a local backup query passes over by its
// stored key: started on a cache line of its own, as the decoder above.
__attribute__((aligned(64))) int TbKeyPrefixLength(const unsigned char* input, int length, int count) {
  if (count < 0 || length < 0 || (length > 0 && input == nullptr)) return -1;
  int at = 0;
  for (int i = 0; i < count; ++i) {
    if (at >= length) return -1;
    int n = PassColumn(input + at, length - at);
    if (n < 0) return -1;
    at += n;
  }
  return at;
}

int TbTestCols(const unsigned char* record, int length) {
  if (length < 0 || (length > 0 && record == nullptr)) return -1;
  int at = 0;
  int columns = 0;
  int content = 0;
  while (at < length) {
    RecordColumn c;
    if (ParseRecordColumn(record + at, length - at, &c) != 0) return -1;
    if (c.kind == kKindString || c.kind == kKindPacked) content += c.length;
    if (++columns > TB_MAX_COLUMNS || content > TB_MAX_CONTENT) return -1;
    at += c.total;
  }
  return columns;
}

// ===========================================================================
// The network form
// ===========================================================================

int tbNetEncodeCols(const ColumnVector* vector, int count, unsigned char* output, int outputSize) {
  return EncodeRow(vector, count, output, outputSize, EncodeNetColumn);
}

int tbNetDecodeCols(const unsigned char* input, int inputLength, int count, void* buffer, int bufferSize,
                    ColumnVector* vector) {
  return DecodeRow(input, inputLength, count, buffer, bufferSize, vector, 1, DecodeNetColumn);
}

namespace {

// Big-endian fields of the network form, and small copies, without a call.
inline void PutBig2(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}
inline void PutBig4(uint8_t* p, uint32_t value) {
  uint32_t b = __builtin_bswap32(value);
  std::memcpy(p, &b, 4);
}
inline uint32_t Big2(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
inline uint32_t Big4(const uint8_t* p) {
  uint32_t b;
  std::memcpy(&b, p, 4);
  return __builtin_bswap32(b);
}
inline void CopyBytes(uint8_t* out, const uint8_t* in, int n) {
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, in, 8);
    std::memcpy(&b, in + n - 8, 8);
    std::memcpy(out, &a, 8);
    std::memcpy(out + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, in, 4);
    std::memcpy(&b, in + n - 4, 4);
    std::memcpy(out, &a, 4);
    std::memcpy(out + n - 4, &b, 4);
  } else if (n > 0 && n < 4) {
    out[0] = in[0];
    out[n >> 1] = in[n >> 1];
    out[n - 1] = in[n - 1];
  } else if (n > 16) {
    std::memcpy(out, in, static_cast<size_t>(n));
  }
}

// One record-form column at `p` (`left` bytes) written in the network form
// at `out` (`room` bytes), with the checks of TbDecodeColsInPlace and of
// tbNetEncodeCols (the row's content counted in *content): the bytes
// written, with *took the record bytes read, or -1. Only the columns with a
// network form are taken: a null, an integer and a string of at most 1950
// bytes; every other column (an infinity, an extended one, a malformed one)
// gives -1.
inline int RecordColumnToNet(const uint8_t* p, int left, uint8_t* out, int room, int* content, int* took) {
  uint8_t h = p[0];
  if ((h & kHeaderString) != 0) {
    int length, headerBytes;
    if (h != kHeaderLongString) {
      length = h & 0x7F;
      headerBytes = 1;
      if (left - 1 < length) return -1;
    } else if (StringHeader(p, left, &length, &headerBytes) != 0 || length > TB_MAX_NET_STRING) {
      return -1;
    }
    *content += length;
    if (*content > TB_MAX_CONTENT || room < 3 + length) return -1;
    out[0] = kNetString;
    PutBig2(out + 1, static_cast<uint32_t>(length));
    CopyBytes(out + 3, p + headerBytes, length);
    *took = headerBytes + length;
    return 3 + length;
  }
  if (h == kHeaderNull) {
    if (room < 1) return -1;
    out[0] = TB_COL_NULL;
    *took = 1;
    return 1;
  }
  int type = h & 0x07;
  if (type == TB_COL_INT16 || type == TB_COL_INT32) {
    ColumnVector v{};
    int n = DecodeSmallInt(p, left, type, &v);
    if (n < 0) return -1;
    uint32_t value = v.value;
    *took = n;
    if (type == TB_COL_INT16) {
      if (room < 3) return -1;
      out[0] = TB_COL_INT16;
      PutBig2(out + 1, value & 0xFFFF);
      return 3;
    }
    if (room < 5) return -1;
    out[0] = TB_COL_INT32;
    PutBig4(out + 1, value);
    return 5;
  }
  if (type == TB_COL_INT8) {
    // 0x01 for zero, or 0x11 and a nonzero byte.
    uint8_t value;
    if (h == 0x01) {
      value = 0;
      *took = 1;
    } else if (h == 0x11 && left >= 2 && p[1] != 0) {
      value = p[1];
      *took = 2;
    } else {
      return -1;
    }
    if (room < 2) return -1;
    out[0] = TB_COL_INT8;
    out[1] = value;
    return 2;
  }
  if (type == TB_COL_INT64) {
    if ((h & kNegative) != 0 || room < 9) return -1;
    uint32_t high = 0, low = 0;
    int n = Int64Words(p, left, &high, &low);
    if (n < 0) return -1;
    out[0] = TB_COL_INT64;
    PutBig4(out + 1, high);
    PutBig4(out + 5, low);
    *took = n;
    return 9;
  }
  return -1;
}

// The `count` columns of one part of a stored row (its key or its data)
// in the network form at `out`, column by column with every check: the
// bytes written, or -1.
int RecordPartToNetChecked(const uint8_t* input, int inputLength, int count, uint8_t* out, int room, int* content) {
  int at = 0, written = 0;
  for (int i = 0; i < count; ++i) {
    if (at >= inputLength) {
      // The part ended: the column is null.
      if (written >= room) return -1;
      out[written++] = TB_COL_NULL;
      continue;
    }
    int took = 0;
    int n = RecordColumnToNet(input + at, inputLength - at, out + written, room - written, content, &took);
    if (n < 0) return -1;
    at += took;
    written += n;
  }
  return written;
}

// Eight bytes at `p` as a little-endian word.
inline uint64_t LoadLittle8(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  return word;
}

// The low n bytes (0 to 8) of a word.
constexpr uint64_t kLowMask[9] = {0,           0xFF,           0xFFFF,           0xFFFFFF,          0xFFFFFFFF,
                                  0xFFFFFFFFFF, 0xFFFFFFFFFFFF, 0xFFFFFFFFFFFFFF, ~0ull};

// A 16- or 32-bit integer of `Bytes` bytes after its header at `p` (of
// which at least 9 lie in the part), in the network form at `o`: false
// where the bytes are not minimal or the magnitude is past the type's
// range (DecodeSmallInt's checks; the header itself is known well formed).
template <int Type, int Bytes, bool Negative>
inline bool SmallIntToNet(const uint8_t* p, uint8_t* o) {
  uint32_t magnitude = Bytes == 0 ? 0u : static_cast<uint32_t>(LoadLittle8(p + 1) & kLowMask[Bytes]);
  if (Bytes > 0 && (magnitude >> (8 * (Bytes > 0 ? Bytes - 1 : 0))) == 0) return false;
  constexpr uint32_t kLimit = (Type == TB_COL_INT16 ? 0x7FFFu : 0x7FFFFFFFu) + (Negative ? 1u : 0u);
  if (magnitude > kLimit) return false;
  uint32_t v = Negative ? 0u - magnitude : magnitude;
  o[0] = static_cast<uint8_t>(Type);
  if (Type == TB_COL_INT16)
    PutBig2(o + 1, v & 0xFFFF);
  else
    PutBig4(o + 1, v);
  return true;
}

// A 64-bit integer of `Bytes` bytes after its header at `p` (at least 9
// in the part), in the network form at `o`: false where the last byte of
// the high word, or of a value of 2 to 4 bytes, is 0 (Int64Words' checks).
template <int Bytes>
inline bool Int64ToNet(const uint8_t* p, uint8_t* o) {
  uint64_t word = LoadLittle8(p + 1);
  uint32_t high = 0, low;
  if (Bytes <= 4) {
    if (Bytes > 1 && p[Bytes] == 0) return false;
    low = static_cast<uint32_t>(word & kLowMask[Bytes]);
  } else {
    constexpr int kHighBytes = Bytes > 4 ? Bytes - 4 : 0;
    if (p[kHighBytes] == 0) return false;
    high = static_cast<uint32_t>(word & kLowMask[kHighBytes]);
    low = static_cast<uint32_t>(word >> (8 * kHighBytes));
  }
  o[0] = TB_COL_INT64;
  PutBig4(o + 1, high);
  PutBig4(o + 5, low);
  return true;
}

// As RecordPartToNetChecked, for an output that holds the widest network
// form of the part whatever its columns (a column grows by 8 bytes at
// most, a missing one is 1 byte): no column's output is measured, and an
// integer's bytes are read as one word (at most 8 follow its header).
// Each header of a well-formed integer, a null or an 8-bit integer has a
// branch of its own whose widths are constants: the place of the next
// column then waits on no byte read, only on the branch taken (a table's
// rows repeat their headers, so the branches are foreseen). A short
// string's width is its header's; one of 16 bytes or fewer with more of
// the part after it is copied as 16 bytes at once, and the nulls that
// follow a null within the next 8 bytes are taken with it. Every other header (a long string, an
// infinity, an extended or a malformed column) goes to RecordColumnToNet,
// which converts or refuses it. The columns are read where they lie while
// 9 bytes of the part are left; the last bytes (8 at most) from a copy
// followed by zeros, so that the word after a header is still read at
// once: a column cut short there reads zeros past the part's end, and is
// refused once its width is known (the place past the part's end). The
// texts are summed in a local and tested once at the end. With `Followed`
// (the caller knows at least 8 initialised bytes after the part readable)
// no copy is made: every column is read where it lies, as the results
// depend on no byte past the part (see tbNetEncodeRecordFollowed).
template <bool Followed>
int RecordPartToNet(const uint8_t* input, int inputLength, int count, uint8_t* out, int room, int* content) {
  if (room - inputLength < 8 * count) return RecordPartToNetChecked(input, inputLength, count, out, room, content);
  int at = 0, written = 0, i = 0, texts = 0;
  uint8_t tail[24] = {};
  const uint8_t* bytes = input;  // where the column at `at` lies, from `from`
  // A part followed by 8 readable bytes is read where it lies to its end:
  // a column cut short there reads the bytes after the part instead of
  // zeros, and is refused all the same once its width is known.
  int from = 0, until = Followed ? inputLength : inputLength - 8;
#define ZOZ_SMALL_INT(header, type, bytes, negative)                     \
  case header:                                                           \
    if (!SmallIntToNet<type, bytes, negative>(p, o)) return -1;          \
    at += 1 + (bytes);                                                   \
    written += (type) == TB_COL_INT16 ? 3 : 5;                           \
    continue;
#define ZOZ_INT64(header, bytes)                    \
  case header:                                      \
    if (!Int64ToNet<bytes>(p, o)) return -1;        \
    at += 1 + (bytes);                              \
    written += 9;                                   \
    continue;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      // The part's last bytes: fewer than 9 (the first pass ends with 9
      // left, or earlier only where the columns ended).
      if (i >= count || at >= inputLength) break;
      CopyBytes(tail, input + at, inputLength - at);
      bytes = tail;
      from = at;
      until = inputLength;
    }
    for (; i < count && at < until; ++i) {
      const uint8_t* p = bytes + (at - from);
      uint8_t* o = out + written;
      const uint8_t h = p[0];
      switch (h) {
        case 0x80 ... 0xFE: {
          int length = h & 0x7F;
          if (inputLength - at - 1 < length) return -1;
          texts += length;
          o[0] = kNetString;
          PutBig2(o + 1, static_cast<uint32_t>(length));
          if (length <= 16 && inputLength - at > 16) {
            // Sixteen bytes copied whatever the length: they lie in the
            // part, and the room left holds the part's bytes from here on
            // and 8 for each column still to go (this one too): 25 or more.
            uint64_t a, b;
            std::memcpy(&a, p + 1, 8);
            std::memcpy(&b, p + 9, 8);
            std::memcpy(o + 3, &a, 8);
            std::memcpy(o + 11, &b, 8);
          } else {
            CopyBytes(o + 3, p + 1, length);
          }
          at += 1 + length;
          written += 3 + length;
          continue;
        }
        case kHeaderNull: {
          // A run of nulls (a row's last columns are often null), as far
          // as the next eight bytes hold them within the part and the
          // count: each is the byte 0 in both forms. Eight bytes are
          // written at once; the room left holds at least 8 for this
          // column and one byte of the part.
          uint64_t word = LoadLittle8(p);
          int run = word == 0 ? 8 : __builtin_ctzll(word) / 8;
          if (run > inputLength - at) run = inputLength - at;
          if (run > count - i) run = count - i;
          std::memset(o, TB_COL_NULL, 8);
          at += run;
          written += run;
          i += run - 1;
          continue;
        }
        case 0x01:
          o[0] = TB_COL_INT8;
          o[1] = 0;
          at += 1;
          written += 2;
          continue;
        case 0x11:
          if (p[1] == 0) return -1;
          o[0] = TB_COL_INT8;
          o[1] = p[1];
          at += 2;
          written += 2;
          continue;
        ZOZ_SMALL_INT(0x02, TB_COL_INT16, 0, false)
        ZOZ_SMALL_INT(0x12, TB_COL_INT16, 1, false)
        ZOZ_SMALL_INT(0x22, TB_COL_INT16, 2, false)
        ZOZ_SMALL_INT(0x1A, TB_COL_INT16, 1, true)
        ZOZ_SMALL_INT(0x2A, TB_COL_INT16, 2, true)
        ZOZ_SMALL_INT(0x03, TB_COL_INT32, 0, false)
        ZOZ_SMALL_INT(0x13, TB_COL_INT32, 1, false)
        ZOZ_SMALL_INT(0x23, TB_COL_INT32, 2, false)
        ZOZ_SMALL_INT(0x33, TB_COL_INT32, 3, false)
        ZOZ_SMALL_INT(0x43, TB_COL_INT32, 4, false)
        ZOZ_SMALL_INT(0x1B, TB_COL_INT32, 1, true)
        ZOZ_SMALL_INT(0x2B, TB_COL_INT32, 2, true)
        ZOZ_SMALL_INT(0x3B, TB_COL_INT32, 3, true)
        ZOZ_SMALL_INT(0x4B, TB_COL_INT32, 4, true)
        ZOZ_INT64(0x04, 8)
        ZOZ_INT64(0x14, 1)
        ZOZ_INT64(0x24, 2)
        ZOZ_INT64(0x34, 3)
        ZOZ_INT64(0x44, 4)
        ZOZ_INT64(0x54, 5)
        ZOZ_INT64(0x64, 6)
        ZOZ_INT64(0x74, 7)
        default: {
          int took = 0;
          int n = RecordColumnToNet(p, inputLength - at, o, room - written, &texts, &took);
          if (n < 0) return -1;
          at += took;
          written += n;
          continue;
        }
      }
    }
  }
#undef ZOZ_SMALL_INT
#undef ZOZ_INT64
  // A column cut short by the part's end.
  if (at > inputLength) return -1;
  *content += texts;
  if (*content > TB_MAX_CONTENT) return -1;
  // The part ended: the rest are null.
  for (; i < count; ++i) out[written++] = TB_COL_NULL;
  return written;
}

// Walks at most `columns` network-form columns of a row of `length` bytes
// from `at`, summing the row's texts into *content, as far as the row
// goes: the place after the last column walked (past `length` when that
// column is cut short), *walked the columns, or -1 for a type the network
// form has not or a string's length cut short. Each fixed width is a
// constant of its type's own branch, so the walk waits on no table and
// tests nothing per column that its caller can test once at the end: a
// place past the row's end, or texts past 1950 bytes (a string of more
// than 1950 is one), is a column the decoder refuses.
inline int NetWalk(const uint8_t* p, int length, int at, int columns, int* content, int* walked) {
  int i = 0;
  for (; i < columns && at < length; ++i) {
    uint8_t type = p[at];
    if (type == kNetString) {
      if (length - at < 3) return -1;
      int n = static_cast<int>(Big2(p + at + 1));
      *content += n;
      at += 3 + n;
    } else if (type == TB_COL_INT32) {
      at += 5;
    } else if (type == TB_COL_NULL) {
      at += 1;
    } else if (type == TB_COL_INT64) {
      at += 9;
    } else if (type == TB_COL_INT8) {
      at += 2;
    } else if (type == TB_COL_INT16) {
      at += 3;
    } else if (type == TB_COL_PLUS_INFINITY || type == TB_COL_MINUS_INFINITY) {
      at += 1;
    } else {
      return -1;  // an extended column or another type
    }
  }
  *walked = i;
  return at;
}

}  // namespace

int tbNetEncodeRecordFollowed(const unsigned char* key, int keyLength, int keyCount, int keyFollowed,
                              const unsigned char* data, int dataLength, int dataCount, int dataFollowed,
                              unsigned char* output, int outputSize) {
  if (output == nullptr || keyCount < 0 || dataCount < 0 || keyCount + dataCount > TB_MAX_COLUMNS || keyLength < 0 ||
      dataLength < 0 || outputSize < 0 || (keyLength > 0 && key == nullptr) || (dataLength > 0 && data == nullptr))
    return -1;
  int content = 0;
  int k = keyFollowed >= 8 ? RecordPartToNet<true>(key, keyLength, keyCount, output, outputSize, &content)
                           : RecordPartToNet<false>(key, keyLength, keyCount, output, outputSize, &content);
  if (k < 0) return -1;
  int d = dataFollowed >= 8
              ? RecordPartToNet<true>(data, dataLength, dataCount, output + k, outputSize - k, &content)
              : RecordPartToNet<false>(data, dataLength, dataCount, output + k, outputSize - k, &content);
  return d < 0 ? -1 : k + d;
}

int tbNetEncodeRecord(const unsigned char* key, int keyLength, int keyCount, const unsigned char* data, int dataLength,
                      int dataCount, unsigned char* output, int outputSize) {
  if (output == nullptr || keyCount < 0 || dataCount < 0 || keyCount + dataCount > TB_MAX_COLUMNS || keyLength < 0 ||
      dataLength < 0 || outputSize < 0 || (keyLength > 0 && key == nullptr) || (dataLength > 0 && data == nullptr))
    return -1;
  int content = 0;
  int k = RecordPartToNet<false>(key, keyLength, keyCount, output, outputSize, &content);
  if (k < 0) return -1;
  int d = RecordPartToNet<false>(data, dataLength, dataCount, output + k, outputSize - k, &content);
  return d < 0 ? -1 : k + d;
}

int tbNetTestCols(const unsigned char* input, int inputLength, int count, int prefixCount, int* prefixLength) {
  if (prefixLength != nullptr) *prefixLength = 0;
  if (count < 0 || count > TB_MAX_COLUMNS || inputLength < 0 || (inputLength > 0 && input == nullptr)) return -1;
  // The first columns, then the rest; the columns past the row's end are
  // null, and no byte may be left over.
  int first = prefixCount >= 0 && prefixCount < count ? prefixCount : count;
  int content = 0, walked = 0;
  int at = NetWalk(input, inputLength, 0, first, &content, &walked);
  if (at < 0) return -1;
  int prefix = at;
  if (walked == first && first < count) at = NetWalk(input, inputLength, at, count - first, &content, &walked);
  if (at != inputLength || content > TB_MAX_CONTENT) return -1;
  if (prefixLength != nullptr) *prefixLength = first < count ? prefix : at;
  return 0;
}

int tbNetTestKeyCols(const unsigned char* input, int inputLength, int count, int prefixCount, int* prefixLength) {
  *prefixLength = 0;
  if (count < 0 || count > TB_MAX_COLUMNS || inputLength < 0 || (inputLength > 0 && input == nullptr)) return -1;
  int first = prefixCount >= 0 && prefixCount < count ? prefixCount : count;
  int content = 0, walked = 0;
  int at = NetWalk(input, inputLength, 0, first, &content, &walked);
  // Past the row's end: its last column walked is cut short. All columns:
  // no byte may be left over.
  if (at < 0 || at > inputLength || content > TB_MAX_CONTENT || (first == count && at != inputLength)) return -1;
  *prefixLength = at;
  return 0;
}

int tbNetPrefixLength(const unsigned char* input, int length, int count) {
  if (count < 0 || length < 0 || (length > 0 && input == nullptr)) return -1;
  int content = 0, walked = 0;
  int at = NetWalk(input, length, 0, count, &content, &walked);
  if (at < 0 || walked < count || at > length || content > TB_MAX_CONTENT) return -1;
  return at;
}

int tbNetDecodeColsInPlace(const unsigned char* input, int inputLength, int count, uint64_t wanted,
                           ColumnVector* vector) {
  if (vector == nullptr || count < 0 || count > TB_MAX_COLUMNS || inputLength < 0 ||
      (inputLength > 0 && input == nullptr))
    return -1;
  uint64_t mask = count >= 64 ? ~0ull : (1ull << count) - 1;
  wanted &= mask;
  // The columns after the last one asked for are not read.
  int end = wanted == 0 ? 0 : 64 - __builtin_clzll(wanted);
  int at = 0, content = 0;
  for (int i = 0; i < end; ++i) {
    bool asked = (wanted >> i & 1u) != 0;
    if (at >= inputLength) {
      if (asked) vector[i] = ColumnVector{};  // the input ended: null
      continue;
    }
    // Each column's width is a constant of its type's branch, tested
    // against the bytes left before any is read; its fields are stored
    // straight into the element (not built aside and copied, which would
    // read back the halves just written).
    const uint8_t* p = input + at;
    int left = inputLength - at;
    uint8_t type = p[0];
    uint32_t value = 0, high = 0;
    void* pointer = nullptr;
    int n;
    if (type == kNetString) {
      int length = left < 3 ? -1 : static_cast<int>(Big2(p + 1));
      content += length;
      if (length < 0 || length > TB_MAX_NET_STRING || left - 3 < length || content > TB_MAX_CONTENT) {
        n = -1;
      } else {
        n = 3 + length;
        value = static_cast<uint32_t>(length);
        if (length > 0) pointer = const_cast<uint8_t*>(p + 3);
      }
    } else if (type == TB_COL_INT32) {
      n = left < 5 ? -1 : 5;
      if (n > 0) value = Big4(p + 1);
    } else if (type == TB_COL_NULL) {
      n = 1;
    } else if (type == TB_COL_INT64) {
      n = left < 9 ? -1 : 9;
      if (n > 0) {
        high = Big4(p + 1);
        value = Big4(p + 5);
      }
    } else if (type == TB_COL_INT8) {
      n = left < 2 ? -1 : 2;
      if (n > 0) value = p[1];
    } else if (type == TB_COL_INT16) {
      n = left < 3 ? -1 : 3;
      if (n > 0) value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(Big2(p + 1))));
    } else if (type == TB_COL_PLUS_INFINITY || type == TB_COL_MINUS_INFINITY) {
      n = 1;
    } else {
      n = -1;  // an extended column or another type
    }
    if (n < 0) {
      if (asked) vector[i] = ColumnVector{};
      return -1;
    }
    if (asked) {
      ColumnVector* v = &vector[i];
      v->type = type;
      v->subtype = 0;
      v->pointer = pointer;
      if (type == TB_COL_INT64) v->high = high;
      v->value = value;
      v->extra = 0;
    }
    at += n;
  }
  return 0;
}

namespace {

// The pass of tbNetTestDecodeCols over a row of `count` columns with
// columns to decode (`wanted`, within the count): 0 with *prefix the place
// of column `first` (-1 when the row ends before it) and *content the sum
// of the row's texts, which the caller tests; -1 where a column is
// malformed or the row's bytes are not its columns exactly.
inline int NetTestDecode(const uint8_t* input, int inputLength, int count, int first, uint64_t wanted,
                         ColumnVector* vector, int* prefix, int* content) {
  // One pass over the row, each column's width a constant of its type's
  // branch; a place past the row's end and the texts' sum are tested once
  // at the end, as the check alone tests them. A column not asked for is
  // decoded into a scratch element, so that no store waits on a test.
  ColumnVector scratch;
  int at = 0, texts = 0, i = 0;
  *prefix = -1;
  for (; i < count && at < inputLength; ++i) {
    if (i == first) *prefix = at;
    ColumnVector* v = (wanted >> i & 1u) != 0 ? &vector[i] : &scratch;
    const uint8_t* p = input + at;
    uint8_t type = p[0];
    int left = inputLength - at;
    v->type = type;
    v->subtype = 0;
    v->extra = 0;
    v->pointer = nullptr;
    if (type == kNetString) {
      if (left < 3) return -1;
      uint32_t length = Big2(p + 1);
      texts += static_cast<int>(length);
      v->value = length;
      if (length > 0) v->pointer = const_cast<uint8_t*>(p + 3);
      at += 3 + static_cast<int>(length);
    } else if (type == TB_COL_INT32) {
      v->value = left >= 5 ? Big4(p + 1) : 0;
      at += 5;
    } else if (type == TB_COL_NULL) {
      v->value = 0;
      at += 1;
    } else if (type == TB_COL_INT64) {
      if (left >= 9) {
        v->high = Big4(p + 1);
        v->value = Big4(p + 5);
      }
      at += 9;
    } else if (type == TB_COL_INT8) {
      v->value = left >= 2 ? p[1] : 0;
      at += 2;
    } else if (type == TB_COL_INT16) {
      v->value = left >= 3 ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(Big2(p + 1)))) : 0;
      at += 3;
    } else if (type == TB_COL_PLUS_INFINITY || type == TB_COL_MINUS_INFINITY) {
      v->value = 0;
      at += 1;
    } else {
      return -1;  // an extended column or another type
    }
  }
  if (at != inputLength) return -1;
  // The columns past the row's end are null.
  for (uint64_t rest = i < 64 ? wanted >> i << i : 0; rest != 0; rest &= rest - 1)
    vector[__builtin_ctzll(rest)] = ColumnVector{};
  if (*prefix < 0) *prefix = at;
  *content = texts;
  return 0;
}

}  // namespace

int tbNetTestDecodeCols(const unsigned char* input, int inputLength, int count, int prefixCount, uint64_t wanted,
                        ColumnVector* vector, int* prefixLength) {
  if (prefixLength != nullptr) *prefixLength = 0;
  if (vector == nullptr || count < 0 || count > TB_MAX_COLUMNS || inputLength < 0 ||
      (inputLength > 0 && input == nullptr))
    return -1;
  wanted &= count >= 64 ? ~0ull : (1ull << count) - 1;
  int first = prefixCount >= 0 && prefixCount < count ? prefixCount : count;
  if (wanted == 0) return tbNetTestCols(input, inputLength, count, first, prefixLength);
  int prefix = 0, content = 0;
  if (NetTestDecode(input, inputLength, count, first, wanted, vector, &prefix, &content) != 0 ||
      content > TB_MAX_CONTENT)
    return -1;
  if (prefixLength != nullptr) *prefixLength = prefix;
  return 0;
}

int tbNetTestDecodeAfterKey(const unsigned char* input, int inputLength, int count, int keyColumns, int keyLength,
                            uint64_t wanted, ColumnVector* vector) {
  if (vector == nullptr || count < 0 || count > TB_MAX_COLUMNS || keyColumns < 0 || keyColumns > count ||
      keyLength < 0 || keyLength > inputLength || (inputLength > 0 && input == nullptr))
    return -1;
  wanted &= count >= 64 ? ~0ull : (1ull << count) - 1;
  // The key's columns asked for, from the key as it was checked.
  const uint64_t keyWanted = wanted & ((1ull << keyColumns) - 1);
  if (keyWanted != 0 && tbNetDecodeColsInPlace(input, keyLength, keyColumns, keyWanted, vector) != 0) return -1;
  // The columns after it checked to the row's end as they are decoded.
  const uint8_t* data = input + keyLength;
  const int dataLength = inputLength - keyLength, dataCount = count - keyColumns;
  const uint64_t dataWanted = wanted >> keyColumns;
  int content = 0, prefix = 0, walked = 0;
  if (dataWanted != 0) {
    if (NetTestDecode(data, dataLength, dataCount, dataCount, dataWanted, vector + keyColumns, &prefix, &content) !=
        0)
      return -1;
  } else if (NetWalk(data, dataLength, 0, dataCount, &content, &walked) != dataLength) {
    return -1;
  }
  // The texts of the whole row: the key's are walked again only where they
  // could bring the sum past its limit (they are fewer than its bytes).
  if (content + keyLength > TB_MAX_CONTENT) {
    int keyContent = 0;
    NetWalk(input, keyLength, 0, keyColumns, &keyContent, &walked);
    if (content + keyContent > TB_MAX_CONTENT) return -1;
  }
  return 0;
}

// ===========================================================================
// Keys
// ===========================================================================

int TbCmpKeyCols(const unsigned char* key1, const unsigned char* key2, int count, const int* sortOrder) {
  const uint8_t* a = key1;
  const uint8_t* b = key2;
  for (int i = 0; i < count; ++i) {
    int r = (sortOrder != nullptr && sortOrder[i] != 0) ? -1 : 1;
    uint8_t h1 = a[0];
    uint8_t h2 = b[0];
    // Two short strings (the common key column): their bytes, then their
    // lengths, as the general path below compares them.
    if ((h1 & kHeaderString) != 0 && (h2 & kHeaderString) != 0 && h1 != kHeaderLongString &&
        h2 != kHeaderLongString) {
      int lengthA = h1 & 0x7F, lengthB = h2 & 0x7F;
      int d = CompareBytes(a + 1, b + 1, lengthA < lengthB ? lengthA : lengthB);
      if (d == 0 && lengthA != lengthB) d = lengthA < lengthB ? -1 : 1;
      if (d != 0) return d < 0 ? -r : r;
      a += 1 + lengthA;
      b += 1 + lengthB;
      continue;
    }
    // Two integers of one class (the other common key columns): their
    // values and lengths as ClassRank, CompareColumn and ColumnLength below
    // give them, without the general path's calls.
    int type1 = h1 & 0x07, type2 = h2 & 0x07;
    if ((h1 & kHeaderString) == 0 && (h2 & kHeaderString) == 0) {
      constexpr int kInt8 = TB_COL_INT8, kInt32 = TB_COL_INT32;
      if (type1 >= kInt8 && type1 <= kInt32 && type2 >= kInt8 && type2 <= kInt32) {
        int64_t x = SmallIntValue(a), y = SmallIntValue(b);
        if (x != y) return x < y ? -r : r;
        a += 1 + (h1 >> 4);
        b += 1 + (h2 >> 4);
        continue;
      }
      if (type1 == TB_COL_INT64 && type2 == TB_COL_INT64) {
        uint64_t x = Int64Value(a), y = Int64Value(b);
        if (x != y) return x < y ? -r : r;
        a += h1 < 16 ? 9 : 1 + (h1 >> 4);
        b += h2 < 16 ? 9 : 1 + (h2 >> 4);
        continue;
      }
    }
    if ((h1 == kHeaderPlusInfinity && h2 == kHeaderPlusInfinity) ||
        (h1 == kHeaderMinusInfinity && h2 == kHeaderMinusInfinity))
      return 0;
    if (h2 == kHeaderPlusInfinity || h1 == kHeaderMinusInfinity) return -1;
    if (h1 == kHeaderPlusInfinity || h2 == kHeaderMinusInfinity) return 1;
    if (h1 == kHeaderNull || h2 == kHeaderNull) {
      if (h1 == h2) {
        ++a;
        ++b;
        continue;
      }
      return h1 == kHeaderNull ? -r : r;
    }
    int rank1 = ClassRank(a);
    int rank2 = ClassRank(b);
    // Columns of different types (keys of different tables, or a key built
    // with the wrong types): the type decides, and neither key is read past
    // its own header's length.
    if (rank1 != rank2) return rank1 < rank2 ? -r : r;
    int d = CompareColumn(a, b, rank1);
    if (d != 0) return d < 0 ? -r : r;
    if (rank1 == 5 || rank1 == 7) return 0;  // not well formed: no length to go on with
    a += ColumnLength(a);
    b += ColumnLength(b);
  }
  return 0;
}

int TbPrefixLen(const unsigned char* key, int count) {
  int length = 0;
  for (int i = 0; i < count; ++i) length += ColumnLength(key + length);
  return length;
}

int TbPrefixLenExtended(unsigned char* key, int length, int maxLength, int count) {
  if (length > maxLength) {
    OUT_DIAG("Key length %d is above the maximum %d.~", length, maxLength);
    pkAbort("TBEXTEND011");
    return -1;
  }
  if (length < 0) length = 0;
  std::memset(key + length, 0, static_cast<size_t>(maxLength - length));
  return TbPrefixLen(key, count);
}

int TbMakePlusInfinite(unsigned char* output, int count) {
  if (count <= 0) return 0;
  std::memset(output, kHeaderPlusInfinity, static_cast<size_t>(count));
  return count;
}

int TbMakeMinusInfinite(unsigned char* output, int count) {
  if (count <= 0) return 0;
  std::memset(output, kHeaderMinusInfinity, static_cast<size_t>(count));
  return count;
}

// ===========================================================================
// Printing
// ===========================================================================

void TbPrintCols(OutputStream* stream, const unsigned char* key, int length, int rendering) {
  if (key == nullptr || length <= 0) {
    outPrintf(stream, "(Zero length key)");
    return;
  }
  PrintColumns(stream, key, length, -1, rendering);
}

void PrintKeyColumns(OutputStream* stream, const unsigned char* key, int count, int rendering) {
  if (key == nullptr || count <= 0) {
    outPrintf(stream, "(Zero Columns)");
    return;
  }
  PrintColumns(stream, key, TbPrefixLen(key, count), count, rendering);
}

void AbortBadColumnVal(const unsigned char* key1, const unsigned char* key2, int count, int column, int type1,
                       int type2) {
  outPrintf(nullptr, "TABLE ERROR 777 - Please get the following information to ORVA development:~");
  outPrintf(nullptr, "Col = %d ~", column);
  outPrintf(nullptr, "Type1 = %d (x%x)~", type1, static_cast<unsigned>(type1));
  outPrintf(nullptr, "Type2 = %d (x%x)~~", type2, static_cast<unsigned>(type2));
  static const struct {
    const char* name;
    int rendering;
  } kRenderings[] = {{"ascii", 1}, {"ebcdic", 0}, {"hex", 2}};
  for (const auto& r : kRenderings) {
    outPrintf(nullptr, "Key 1 (%s) ->", r.name);
    PrintKeyColumns(nullptr, key1, count, r.rendering);
    outPrintf(nullptr, "~Key 2 (%s) ->", r.name);
    PrintKeyColumns(nullptr, key2, count, r.rendering);
    outPrintf(nullptr, "~");
  }
  pkAbort("TBCOL777");
}
