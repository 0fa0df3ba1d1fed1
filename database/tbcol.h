// The rows of the database engine's tables: the column vector and its
// types, the result codes of the table calls, and the record form of rows
// and keys (database/tbcol.cpp) that the B-trees store and compare. The
// table interface (table/tb.h) includes it; see database/README.md ("Column
// encodings").
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// ===========================================================================
// Rows, handles and return codes
// ===========================================================================

// Types of a column in a ColumnVector element.
enum TbColumnType : uint32_t {
  TB_COL_NULL = 0,
  TB_COL_INT8 = 1,
  TB_COL_INT16 = 2,
  TB_COL_INT32 = 3,
  TB_COL_INT64 = 4,
  TB_COL_PLUS_INFINITY = 5,   // encoded keys only
  TB_COL_MINUS_INFINITY = 6,  // encoded keys only
  TB_COL_EXTENDED = 7,        // subtype 1 double, 2 packed decimal
  TB_COL_STRING = 128,
};

// One column of a row; a row is an array of these, key columns first.
// Integers (types 1 to 3) hold their value in `value`; a 64-bit integer its
// high word in `high` and its low word in `value`; a string (not terminated)
// its address in `pointer` and its length in `value` (a string of length 0
// has a null address). A double takes `value` and `extra`.
struct ColumnVector {
  uint32_t type;
  uint32_t subtype;
  union {
    void* pointer;
    uint32_t high;
  };
  uint32_t value;
  uint32_t extra;
};

// The value of an integer column (8, 16 or 32 bits; a 64-bit one's low
// word); `fallback` for a null or any other column.
inline int32_t tbIntColumn(const ColumnVector& c, int32_t fallback) {
  switch (c.type) {
    case TB_COL_INT8: return static_cast<int32_t>(c.value & 0xFF);
    case TB_COL_INT16: return static_cast<int16_t>(c.value & 0xFFFF);
    case TB_COL_INT32:
    case TB_COL_INT64: return static_cast<int32_t>(c.value);
    default: return fallback;
  }
}
// A text column into a terminated buffer of `size` bytes (cut to fit); an
// empty text for a null or any other column.
inline void tbTextColumn(const ColumnVector& c, char* target, size_t size) {
  target[0] = '\0';
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return;
  size_t n = c.value < size - 1 ? c.value : size - 1;
  std::memcpy(target, c.pointer, n);
  target[n] = '\0';
}

// Column builders: a string of `length` bytes (not copied; a null address
// for length 0), an integer of 8, 16 or 32 bits, a 64-bit integer from its
// high and low words.
inline ColumnVector tbBytesColumn(const void* bytes, size_t length) {
  ColumnVector c{};
  c.type = TB_COL_STRING;
  c.value = static_cast<uint32_t>(length);
  c.pointer = length > 0 ? const_cast<void*>(bytes) : nullptr;
  return c;
}
inline ColumnVector tbStringColumn(const char* text) {
  return tbBytesColumn(text, text != nullptr ? std::strlen(text) : 0);
}
inline ColumnVector tbIntegerColumn(uint32_t type, uint32_t value) {
  ColumnVector c{};
  c.type = type;
  c.value = value;
  return c;
}
inline ColumnVector tbInt8Column(int value) { return tbIntegerColumn(TB_COL_INT8, static_cast<uint8_t>(value)); }
inline ColumnVector tbInt16Column(int value) { return tbIntegerColumn(TB_COL_INT16, static_cast<uint16_t>(value)); }
inline ColumnVector tbInt32Column(int32_t value) {
  return tbIntegerColumn(TB_COL_INT32, static_cast<uint32_t>(value));
}
inline ColumnVector tbInt64Column(uint32_t high, uint32_t low) {
  ColumnVector c = tbIntegerColumn(TB_COL_INT64, low);
  c.high = high;
  return c;
}

// An open table; it belongs to the transaction that opened it and lives
// until that transaction ends.
struct TableHandle;

// Return codes of the table calls.
enum TbResult {
  TB_OK = 0,
  TB_DUPLICATE = 1,       // insert: a row with that key exists
  TB_NOT_FOUND = 2,       // no such row; the end of a scan
  TB_NO_MEMORY = 3,       // or the table engine refused to join the transaction
  TB_DB_FULL = 4,
  TB_LOG_FULL = 5,
  TB_BAD_NAME = 6,        // a table name longer than 29 characters
  TB_NO_SESSION = 7,      // no database-server session
  TB_BAD_COUNTS = 8,      // creation: column counts out of range
  TB_TOO_LONG = 10,
  TB_NO_TABLE = 11,       // open: no such table
  TB_NOT_EMPTY = 13,
  TB_EXISTS = 15,         // creation: the table exists
  TB_NOT_AVAILABLE = 16,  // not available in the storage agent
  TB_COMM_FAILURE = 17,
  TB_DAMAGED = 18,        // server role: a page of the table read from its volume is damaged
};

constexpr int TB_MAX_TABLE_NAME = 29;     // characters of a table name
constexpr int TB_ROW_BUFFER_SIZE = 1950;  // the largest encoded row

// ===========================================================================
// Column encodings (database/tbcol.cpp; see database/README.md, "Column encodings")
// ===========================================================================

struct OutputStream;

constexpr int TB_MAX_COLUMNS = 50;          // columns of a record
constexpr int TB_MAX_CONTENT = 1950;        // string and packed-decimal bytes of a record
constexpr int TB_MAX_NET_STRING = 1950;     // bytes of one network-form string
constexpr int TB_MAX_RECORD_STRING = 32767; // bytes of one record-form string
constexpr int TB_MAX_KEY_AND_DATA = 2000;   // a key and its data together

// Subtypes of an extended column.
enum TbExtendedSubtype : uint32_t {
  TB_EXT_DOUBLE = 1,
  TB_EXT_PACKED = 2,
};

// The record form of the first `count` columns of `vector` into `output`
// (`outputSize` bytes): its length, or -1 when a column does not fit, a
// string is longer than 32767 bytes, the record would pass 50 columns or 1950
// content bytes, or a type is unknown.
int TbEncodeCols(const ColumnVector* vector, int count, unsigned char* output, int outputSize);
// Fills `count` elements of `vector` from a record of `inputLength` bytes;
// strings and packed decimals are copied into `buffer` (`bufferSize` bytes)
// and point there. The columns past the end of a shorter input are null.
// Returns the buffer bytes used, or -1 for a malformed column, a buffer that
// is too small or more than 50 columns.
int TbDecodeCols(const unsigned char* input, int inputLength, int count, void* buffer, int bufferSize,
                 ColumnVector* vector);
// As TbDecodeCols for the columns whose bit is set in `wanted` (bit i for
// column i); every other column is left null, its texts not copied: one
// before the last column asked for is passed over with its length checked,
// those after it are not read.
int TbDecodeColsSelected(const unsigned char* input, int inputLength, int count, uint64_t wanted, void* buffer,
                         int bufferSize, ColumnVector* vector);
// As TbDecodeColsSelected for a record of which the caller keeps a copy
// of its own at `kept` (which may be `input` itself) while it uses the
// row: the texts of the columns asked for point into that copy (nothing is
// copied); only a packed decimal, whose sign is restored, is copied into
// `buffer`. A column not asked for is null when its bit is set in
// `cleared` (~0: as TbDecodeColsSelected leaves them), else left as it is,
// so that a row is decoded in steps. The buffer bytes used, or -1 as
// TbDecodeColsSelected gives it.
int TbDecodeColsInPlace(const unsigned char* input, int inputLength, const unsigned char* kept, int count,
                        uint64_t wanted, uint64_t cleared, void* buffer, int bufferSize, ColumnVector* vector);
// The byte length of the first `count` columns of the record form of
// `length` bytes, each column's length checked as TbDecodeColsSelected
// checks a column it passes over; -1 when the record is shorter or a
// column is malformed.
int TbKeyPrefixLength(const unsigned char* input, int length, int count);
// The network form (TbOp rows): the length, or -1 (output too small, a string
// over 1950 bytes, an extended column, an infinity or another type).
int tbNetEncodeCols(const ColumnVector* vector, int count, unsigned char* output, int outputSize);
// As TbDecodeCols for the network form; also -1 for bytes left over after
// the last column.
int tbNetDecodeCols(const unsigned char* input, int inputLength, int count, void* buffer, int bufferSize,
                    ColumnVector* vector);
// The network form of a stored row, straight from its record form: its
// key (`keyCount` columns) and its data (`dataCount` columns), each of
// which gives nulls past its end, as tbNetEncodeCols gives it for the row
// that TbDecodeColsInPlace decodes from the two. The length, or -1 where
// that would fail or a column has no network form (an infinity, an
// extended column) or the output is too small: the caller decodes such a
// row and encodes it, which tells which.
int tbNetEncodeRecord(const unsigned char* key, int keyLength, int keyCount, const unsigned char* data, int dataLength,
                      int dataCount, unsigned char* output, int outputSize);
// As tbNetEncodeRecord, where the caller knows `keyFollowed` and
// `dataFollowed` initialised bytes readable after each part (a record in
// its leaf page): a part followed by 8 or more is read where it lies to its
// end, without copying its last bytes first. The result is
// tbNetEncodeRecord's whatever those bytes hold; no byte more than 8 past a
// part is read.
int tbNetEncodeRecordFollowed(const unsigned char* key, int keyLength, int keyCount, int keyFollowed,
                              const unsigned char* data, int dataLength, int dataCount, int dataFollowed,
                              unsigned char* output, int outputSize);
// Checks a network-form row of `count` columns as tbNetDecodeCols does
// (given a buffer that holds its texts), without decoding it: 0, or -1
// where tbNetDecodeCols gives -1. *prefixLength (may be null): the bytes
// of its first `prefixCount` columns (all of them where it ends before).
int tbNetTestCols(const unsigned char* input, int inputLength, int count, int prefixCount, int* prefixLength);
// The first `prefixCount` columns of a network-form row of `count` checked
// as tbNetTestCols checks them, the columns after them not read: 0 with
// *prefixLength as tbNetTestCols gives it, or -1 where those columns (all
// of them, with a `prefixCount` of `count` or more) make tbNetTestCols
// fail. A row that passes fails tbNetTestCols only by its later bytes.
int tbNetTestKeyCols(const unsigned char* input, int inputLength, int count, int prefixCount, int* prefixLength);
// The byte length of the first `count` columns of a network-form row,
// each checked as tbNetTestCols checks it; -1 when the row is shorter or a
// column is malformed.
int tbNetPrefixLength(const unsigned char* input, int length, int count);
// The columns of `wanted` of a network-form row decoded into `vector`, as
// tbNetDecodeCols decodes them, their texts pointing into `input`; every
// other column is left as it is, so that a row is decoded in steps. Only
// the columns up to the last one asked for are read and checked (a row
// that tbNetTestCols accepted decodes without fault): 0, or -1.
int tbNetDecodeColsInPlace(const unsigned char* input, int inputLength, int count, uint64_t wanted,
                           ColumnVector* vector);
// tbNetTestCols and tbNetDecodeColsInPlace in one pass over the row: 0 when
// the row passes the check, with the columns of `wanted` decoded into
// `vector` (their texts pointing into `input`, the columns past the row's
// end null) and *prefixLength as tbNetTestCols gives it; -1 where the check
// fails, the columns of `wanted` then left in no defined state.
int tbNetTestDecodeCols(const unsigned char* input, int inputLength, int count, int prefixCount, uint64_t wanted,
                        ColumnVector* vector, int* prefixLength);
// For a row that passed tbNetTestKeyCols with `keyColumns` (at most
// `count`) and its *prefixLength `keyLength`: its other columns checked as
// tbNetTestCols checks them, the key's not walked again but where its
// texts could bring the row's past their limit, in the pass that decodes
// the columns of `wanted` (as tbNetTestDecodeCols decodes them): 0 where
// tbNetTestCols passes the row, or -1, the columns of `wanted` then left
// in no defined state.
int tbNetTestDecodeAfterKey(const unsigned char* input, int inputLength, int count, int keyColumns, int keyLength,
                            uint64_t wanted, ColumnVector* vector);
// Compares two well-formed record-form keys over their first `count`
// columns: -1, 0 or 1. `sortOrder` (null: all ascending) has one entry per
// column, nonzero for a descending column.
int TbCmpKeyCols(const unsigned char* key1, const unsigned char* key2, int count, const int* sortOrder);
// The byte length of the first `count` columns of a well-formed key.
int TbPrefixLen(const unsigned char* key, int count);
// Clears the key's bytes from `length` up to `maxLength`, then TbPrefixLen.
int TbPrefixLenExtended(unsigned char* key, int length, int maxLength, int count);
// `count` bytes of plus (minus) infinity: the highest (lowest) key.
int TbMakePlusInfinite(unsigned char* output, int count);
int TbMakeMinusInfinite(unsigned char* output, int count);
// The number of columns of a well-formed record of `length` bytes, or -1.
int TbTestCols(const unsigned char* record, int length);
// Diagnostic printing of a record-form key; `rendering` as PrintStr's (0
// EBCDIC text, 1 ASCII text, 2 hexadecimal).
void TbPrintCols(OutputStream* stream, const unsigned char* key, int length, int rendering);
void PrintKeyColumns(OutputStream* stream, const unsigned char* key, int count, int rendering);
// Dumps two keys whose column `column` disagrees in type and stops the
// server (internal error "TBCOL777").
void AbortBadColumnVal(const unsigned char* key1, const unsigned char* key2, int count, int column, int type1,
                       int type2);
