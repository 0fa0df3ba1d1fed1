// The database-server verbs: builders and bounds-checked readers of every
// verb that a storage agent and its database server exchange. See
// table/README.md ("Database-server verbs").
#include <cstring>

#include "contract/verb.h"
#include "table/tb.h"
#include "table/tb_int.h"

namespace tb {

namespace {

// Sits at byte 3 of both header forms; CheckExt, CheckShort and EntryLength all refuse a verb
// without it.
constexpr uint8_t kMagic = 0xA5;
// An extended header is two zero bytes, the extended mark, the magic, a four-byte code at 4 and a
// four-byte total length at 8. The zeros stand where a short verb keeps its length.
constexpr int kExtHeader = 12;
// A short header is a two-byte total length, a one-byte code and the magic, so a short verb's code
// must fit one byte and its length two.
constexpr int kShortHeader = 4;

// Fixed parts (a variable field starts at the fixed length, or one byte
// before it where a terminating zero follows the field).
constexpr int kBeginTxnLength = 4;
// Several fixed lengths run past the last field that is written: here the return code ends at byte
// 25 and the rest stays zero. The readers still demand the whole length, so shortening one of
// these constants changes what both ends accept.
constexpr int kBeginTxnRespLength = 40;
constexpr int kTmEndLength = 38;
constexpr int kEndTxnLength = 6;
constexpr int kTmLockFixed = 51;
constexpr int kRCLength = 33;
// TmLock and TmUnLock have different fixed lengths, and the key starts right after the fixed part,
// so each reader must pass its own constant to ReadField as the start.
constexpr int kTmUnLockFixed = 49;
constexpr int kQueryOptionFixed = 34;  // name at 33, then a zero
constexpr int kQueryOptionRespFixed = 56;
constexpr int kAssignIdRequestLength = 41;
constexpr int kAssignIdRespFixed = 37;
constexpr int kPmLoadFixed = 46;       // name at 45, then a zero
constexpr int kPmLoadRespRead = 39;    // the agent reads up to the marker at 38
constexpr int kPmUnLoadFixed = 50;     // name at 49, then a zero
constexpr int kCancelOldFixed = 37;    // name at 36, then a zero
constexpr int kPoolQryLength = 32;
constexpr int kPoolRespLength = 51;
constexpr int kPoolUpdLength = 31;
constexpr int kRefreshLength = 26;
constexpr int kPingLength = 4;
constexpr int kTimeQryLength = 4;
constexpr int kTimeQryRespLength = 18;

// Writes a cleared extended verb of `total` bytes with its header.
int PutExt(unsigned char* out, int outSize, uint32_t code, int64_t total) {
  // The total comes in as 64 bits so that a sum of field lengths is compared before it is narrowed
  // to int. On -1 nothing has been written to `out`.
  if (out == nullptr || total > outSize || total > static_cast<int64_t>(TB_MAX_VERB)) return -1;
  // Clearing the whole verb is what gives reserved bytes, the offset and length pairs of empty
  // fields and the terminating zeros their value. Builders therefore set their fields after this
  // call; anything written earlier would be wiped.
  std::memset(out, 0, static_cast<size_t>(total));
  out[2] = static_cast<unsigned char>(SM_VERB_EXTENDED_MARK);
  out[3] = kMagic;
  SetFour(out + 4, code);
  // The length field holds the whole verb with its header: a TmEnd stores 38 here, and CheckExt
  // compares it with the number of bytes received.
  SetFour(out + 8, static_cast<uint32_t>(total));
  return static_cast<int>(total);
}

// The short counterpart of PutExt: checks the room, clears `total` bytes and writes the four-byte
// header. Only the low byte of `code` is kept, and `total` must fit the two-byte length field.
int PutShort(unsigned char* out, int outSize, uint32_t code, int total) {
  if (out == nullptr || total > outSize) return -1;
  std::memset(out, 0, static_cast<size_t>(total));
  SetTwo(out, static_cast<uint32_t>(total));
  out[2] = static_cast<unsigned char>(code);
  out[3] = kMagic;
  return total;
}

// Runs the checks in an order that never reads past `length`: the header must be there before its
// bytes are looked at, and `fixed` comes last so that a caller may read any offset below it once
// this returns TB_VERB_OK. The order also decides which code a verb with several defects gets.
int CheckExt(const unsigned char* verb, int length, uint32_t code, int fixed) {
  if (verb == nullptr || length < kExtHeader) return TB_VERB_TOO_SHORT;
  if (verb[0] != 0 || verb[1] != 0 || verb[2] != SM_VERB_EXTENDED_MARK || verb[3] != kMagic)
    return TB_VERB_BAD_HEADER;
  if (GetFour(verb + 4) != code) return TB_VERB_WRONG_CODE;
  // Demands equality, so trailing bytes after a verb are refused just as a cut-off verb is. The
  // caller must pass the length of exactly one verb.
  if (GetFour(verb + 8) != static_cast<uint32_t>(length)) return TB_VERB_BAD_LENGTH;
  // Reached by a verb that states its length truthfully but is too small for the fixed part of its
  // kind.
  if (length < fixed) return TB_VERB_TOO_SHORT;
  return TB_VERB_OK;
}

// Same sequence as CheckExt for the four-byte header. The extended mark at byte 2 is tested before
// the code, so an extended verb handed to a short reader is reported as a bad header and not as a
// wrong code.
int CheckShort(const unsigned char* verb, int length, uint32_t code, int fixed) {
  if (verb == nullptr || length < kShortHeader) return TB_VERB_TOO_SHORT;
  if (verb[2] == SM_VERB_EXTENDED_MARK || verb[3] != kMagic) return TB_VERB_BAD_HEADER;
  if (verb[2] != code) return TB_VERB_WRONG_CODE;
  if (GetTwo(verb) != static_cast<uint32_t>(length)) return TB_VERB_BAD_LENGTH;
  if (length < fixed) return TB_VERB_TOO_SHORT;
  return TB_VERB_OK;
}

// Whether `size` bytes at `offset` of the variable area at `start` lie
// inside a verb of `length` bytes.
bool Inside(int length, int start, uint32_t offset, uint32_t size) {
  // The sum is made in 64 bits so that a large offset and size cannot wrap round to a small
  // number. With start 51, offset 10 and size 5 the end is 66: a verb of 66 bytes passes, one of
  // 65 does not.
  return static_cast<uint64_t>(start) + offset + size <= static_cast<uint64_t>(length);
}

// A variable field read through its offset and length pair; `trailer` bytes
// (the terminating zero of a name) must follow it inside the verb.
int ReadField(const unsigned char* verb, int length, int start, int offsetAt, int lengthAt,
              const unsigned char** field, uint16_t* size, int trailer = 0) {
  // The offset counts from `start`, the beginning of the variable area, and not from the beginning
  // of the verb. Both halves of the pair lie in the fixed part, which the caller must have checked
  // with CheckExt first.
  uint32_t offset = GetTwo(verb + offsetAt);
  uint32_t n = GetTwo(verb + lengthAt);
  // An empty field is checked too: a zero length with an offset beyond the end is still a bad
  // field. When it passes, the field comes out as null with size 0, otherwise as a pointer into
  // the verb itself, which lives only as long as the caller's buffer.
  if (!Inside(length, start, offset, n + static_cast<uint32_t>(trailer))) return TB_VERB_BAD_FIELD;
  *field = n > 0 ? verb + start + offset : nullptr;
  *size = static_cast<uint16_t>(n);
  return TB_VERB_OK;
}

// A verb whose one variable field (a name, a key) sits at `start` with
// offset 0, followed by a zero byte when `terminated`.
int PutNamed(unsigned char* out, int outSize, uint32_t code, int start, const unsigned char* name,
             uint16_t nameLength, int terminated, int offsetAt, int lengthAt) {
  // Refused before PutExt, so a missing name leaves the output buffer as it was. A null name with
  // length 0 is a valid empty field.
  if (nameLength > 0 && name == nullptr) return -1;
  // For a terminated name, `start` is one less than the verb's fixed length, which already counts
  // the zero. CancelOldSessions with a name of 8 bytes takes 36 + 8 + 1 = 45 bytes, and with an
  // empty name 37. The zero itself comes from PutExt's clearing.
  int total = PutExt(out, outSize, code, static_cast<int64_t>(start) + nameLength + (terminated ? 1 : 0));
  if (total < 0) return -1;
  SetTwo(out + offsetAt, 0);
  SetTwo(out + lengthAt, nameLength);
  if (nameLength > 0) std::memcpy(out + start, name, nameLength);
  return total;
}

}  // namespace

// word1 goes out before word0. GetTmidx reads them back in the same order, so the two must change
// together.
void PutTmidx(unsigned char* at, tmidx index) {
  SetFour(at, index.word1);
  SetFour(at + 4, index.word0);
}

// Inverse of PutTmidx; needs eight readable bytes at `at`, which the callers ensure through the
// fixed length they give CheckExt.
tmidx GetTmidx(const unsigned char* at) {
  tmidx index;
  index.word1 = GetFour(at);
  index.word0 = GetFour(at + 4);
  return index;
}

// ===========================================================================
// TbOp
// ===========================================================================

int BuildTbOp(const TbOpFields& f, unsigned char* out, int outSize) {
  // Each part may be absent, but a length without a pointer is an error, found before anything is
  // written to `out`.
  if ((f.nameLength > 0 && f.name == nullptr) || (f.row1Length > 0 && f.row1 == nullptr) ||
      (f.row2Length > 0 && f.row2 == nullptr))
    return -1;
  // Widened before adding, so that PutExt sees the true sum and can refuse it against the buffer
  // and TB_MAX_VERB.
  int64_t data = static_cast<int64_t>(f.nameLength) + f.row1Length + f.row2Length;
  int total = PutExt(out, outSize, VERB_TbOp, TB_TBOP_FIXED + data);
  if (total < 0) return -1;
  PutTmidx(out + 13, f.index);
  SetFour(out + 21, f.handleId);
  out[25] = f.operation;
  // End of the variable data placed so far, counted from TB_TBOP_FIXED. With a name of 5 bytes,
  // row1 of 20 and row2 of 12, the offsets become 0, 5 and 25, and `running` ends at 37. An absent
  // part adds nothing and leaves its pair at zero.
  uint32_t running = 0;
  if (f.nameLength > 0) {
    SetTwo(out + 26, 0);
    SetTwo(out + 28, f.nameLength);
    std::memcpy(out + TB_TBOP_FIXED, f.name, f.nameLength);
    running = f.nameLength;
  }
  SetTwo(out + 30, f.columns);
  SetTwo(out + 32, f.keyColumns);
  SetTwo(out + 34, f.partitionColumns);
  if (f.row1Length > 0) {
    SetTwo(out + 36, running);
    SetTwo(out + 38, f.row1Length);
    std::memcpy(out + TB_TBOP_FIXED + running, f.row1, f.row1Length);
    running += f.row1Length;
  }
  // The counts and flags are written whether or not a row goes with them, so an operation can
  // carry them without row data.
  SetTwo(out + 40, f.count1);
  out[42] = f.flag1;
  if (f.row2Length > 0) {
    SetTwo(out + 43, running);
    SetTwo(out + 45, f.row2Length);
    std::memcpy(out + TB_TBOP_FIXED + running, f.row2, f.row2Length);
    running += f.row2Length;
  }
  SetTwo(out + 47, f.count2);
  out[49] = f.flag2;
  SetFour(out + 50, static_cast<uint32_t>(f.returnCode));
  return total;
}

// Bytes after the named fields are not an error here: they are the fetched rows that TbFetchRows
// finds. The name and row pointers in the result lead into `verb`, so the buffer must outlive the
// fields.
int ReadTbOp(const unsigned char* verb, int length, TbOpFields* fields) {
  int rc = CheckExt(verb, length, VERB_TbOp, TB_TBOP_FIXED);
  if (rc != 0) return rc;
  // Decoded into a local and copied out at the end, so a verb refused halfway leaves the caller's
  // fields unchanged.
  TbOpFields f;
  if ((rc = ReadField(verb, length, TB_TBOP_FIXED, 26, 28, &f.name, &f.nameLength)) != 0) return rc;
  if ((rc = ReadField(verb, length, TB_TBOP_FIXED, 36, 38, &f.row1, &f.row1Length)) != 0) return rc;
  if ((rc = ReadField(verb, length, TB_TBOP_FIXED, 43, 45, &f.row2, &f.row2Length)) != 0) return rc;
  f.operation = verb[25];
  // Only the range from TB_OP_GET_ATTR to TB_OP_FETCH_PREV is accepted, so a new operation with a
  // code outside it must also move this bound.
  if (f.operation < TB_OP_GET_ATTR || f.operation > TB_OP_FETCH_PREV) return TB_VERB_BAD_FIELD;
  f.index = GetTmidx(verb + 13);
  f.handleId = GetFour(verb + 21);
  f.columns = GetTwo(verb + 30);
  f.keyColumns = GetTwo(verb + 32);
  f.partitionColumns = GetTwo(verb + 34);
  f.count1 = GetTwo(verb + 40);
  f.flag1 = verb[42];
  f.count2 = GetTwo(verb + 47);
  f.flag2 = verb[49];
  f.returnCode = static_cast<int32_t>(GetFour(verb + 50));
  *fields = f;
  return TB_VERB_OK;
}

// `f` must come from ReadTbOp on this same verb, since its pointers are compared with addresses
// inside it.
int TbFetchRows(const unsigned char* verb, int length, const TbOpFields& f, const unsigned char** rows) {
  // Takes the furthest end among the name and the two rows, so the order in which the sender
  // placed them does not matter. A name of 5 bytes at offset 0 and a row1 of 20 at offset 5 put
  // the rows at TB_TBOP_FIXED + 25.
  const unsigned char* start = verb + TB_TBOP_FIXED;
  if (f.nameLength > 0 && f.name + f.nameLength > start) start = f.name + f.nameLength;
  if (f.row1Length > 0 && f.row1 + f.row1Length > start) start = f.row1 + f.row1Length;
  if (f.row2Length > 0 && f.row2 + f.row2Length > start) start = f.row2 + f.row2Length;
  const unsigned char* end = verb + length;
  *rows = start;
  // The result is the number of bytes left, not a number of rows. With nothing left it is 0, and
  // `*rows` then points at the end of the verb.
  return start < end ? static_cast<int>(end - start) : 0;
}

int BuildUpdateRow(const ColumnVector* row, int columns, int keyColumns, int changed, unsigned char* out,
                   int outSize) {
  // `changed` must name a column outside the key. When every column is a key column no value of
  // `changed` passes, so such a row is always refused. The upper limit on `columns` also keeps the
  // loop within the fixed array below.
  if (row == nullptr || columns < 1 || columns > TB_MAX_COLUMNS || keyColumns < 0 || keyColumns > columns ||
      changed < keyColumns || changed >= columns)
    return -1;
  ColumnVector sent[TB_MAX_COLUMNS];
  for (int i = 0; i < columns; ++i) {
    sent[i] = row[i];
    // Columns that are neither key nor changed go out as a blank ColumnVector. With 5 columns, 2
    // of them keys, and `changed` 3, columns 0, 1 and 3 keep their values while 2 and 4 are
    // blanked. The caller's row is not altered.
    if (i >= keyColumns && i != changed) sent[i] = ColumnVector{};
  }
  // The encoder's result is passed on as it is. What comes out is row data for a TbOp, without a
  // verb header.
  return tbNetEncodeCols(sent, columns, out, outSize);
}

int DecodeTbOpRow(const TbOpFields& f, int which, void* buffer, int bufferSize, ColumnVector* vector) {
  // Any `which` other than 2 selects row1. The column count is taken from the verb's own `columns`
  // field, so both rows are decoded with the same count.
  const unsigned char* row = which == 2 ? f.row2 : f.row1;
  int length = which == 2 ? f.row2Length : f.row1Length;
  return tbNetDecodeCols(row, length, f.columns, buffer, bufferSize, vector);
}

// ===========================================================================
// TbBatchOp
// ===========================================================================

namespace {

// The fixed part of a batch after its header: format, count, type and
// summary (the date stays as PutExt cleared it).
void PutBatchFixed(unsigned char* out, uint32_t format, uint32_t count, uint32_t type, int32_t summary) {
  // PutExt must have run first: it writes the header that ends at byte 12 and clears the date at
  // byte 22, which is not written here.
  SetTwo(out + 12, format);
  SetTwo(out + 14, count);
  SetTwo(out + 16, type);
  SetFour(out + 18, static_cast<uint32_t>(summary));
}

// The fixed part of a batch or its answer, as it stands (checked by the
// caller); the entries begin after it.
TbBatchFields GetBatchFixed(const unsigned char* verb, int length) {
  // Needs at least TB_BATCH_FIXED bytes, or the entries' length turns negative. `entries` points
  // into the verb and is not a copy.
  TbBatchFields f;
  f.format = GetTwo(verb + 12);
  f.count = GetTwo(verb + 14);
  f.type = GetTwo(verb + 16);
  f.summary = static_cast<int32_t>(GetFour(verb + 18));
  std::memcpy(f.date, verb + 22, sizeof(f.date));
  f.entries = verb + TB_BATCH_FIXED;
  f.entriesLength = length - TB_BATCH_FIXED;
  return f;
}

}  // namespace

// Writes only the fixed part, even for a count above 0. ReadBatch and ReadBatchAnswer both refuse
// such a verb unless the count is 0, because they expect the bytes of the counted entries to be
// there.
int BuildBatchSummary(int count, int type, int32_t summary, unsigned char* out, int outSize) {
  if (count < 0 || count > 0xFFFF) return -1;
  int total = PutExt(out, outSize, VERB_TbBatchOp, TB_BATCH_FIXED);
  if (total < 0) return -1;
  PutBatchFixed(out, TB_BATCH_FORMAT, static_cast<uint32_t>(count), static_cast<uint32_t>(type), summary);
  return total;
}

// Starts an empty batch. AddBatchEntry then keeps the length and count in this header up to date,
// so the buffer is a complete verb after each step.
int BeginBatch(int type, unsigned char* out, int outSize) { return BuildBatchSummary(0, type, 0, out, outSize); }

// Appends a finished verb to a batch begun by BeginBatch in the same buffer. It returns the new
// total, or -1 with the batch left as it was, so a caller can send what it has and start another.
// An entry shorter than an extended header is refused; its contents are not examined.
int AddBatchEntry(unsigned char* out, int outSize, const unsigned char* entry, int entryLength) {
  if (out == nullptr || entry == nullptr || entryLength < kExtHeader) return -1;
  // The batch's own length field doubles as the place to write next. With a total of 100 and an
  // entry of 60 bytes, the entry goes to byte 100 and the field becomes 160.
  uint32_t total = GetFour(out + 8);
  uint32_t count = GetTwo(out + 14);
  uint64_t after = static_cast<uint64_t>(total) + static_cast<uint32_t>(entryLength);
  // The count occupies two bytes, so 65535 entries is the limit whatever room the buffer still
  // has.
  if (after > static_cast<uint64_t>(outSize) || after > TB_MAX_VERB || count >= 0xFFFF) return -1;
  std::memcpy(out + total, entry, static_cast<size_t>(entryLength));
  SetFour(out + 8, static_cast<uint32_t>(after));
  SetTwo(out + 14, count + 1);
  return static_cast<int>(after);
}

namespace {

// The length of the verb at `e` within `left` bytes: an extended verb, or
// with `shortToo` a short one; 0 when none fits.
uint32_t EntryLength(const unsigned char* e, int left, bool shortToo) {
  if (left >= kExtHeader && e[0] == 0 && e[1] == 0 && e[2] == SM_VERB_EXTENDED_MARK && e[3] == kMagic) {
    uint32_t n = GetFour(e + 8);
    // The lower bound guarantees that a walk moves forward: a stated length of 0 would otherwise
    // leave it on the same entry. An extended header with a bad length yields 0 here and is not
    // tried again as a short verb.
    return n >= static_cast<uint32_t>(kExtHeader) && n <= static_cast<uint32_t>(left) ? n : 0;
  }
  // Four bytes are the whole short header, so nothing beyond `left` is read.
  if (!shortToo || left < 4 || e[3] != kMagic) return 0;
  uint32_t n = GetTwo(e);
  return n >= 4 && n <= static_cast<uint32_t>(left) ? n : 0;
}

}  // namespace

// Accepts a batch only if its entries can be walked from first to last and end exactly at the
// verb's end. Only the entries' framing is checked; their contents remain for the reader of each
// entry.
int ReadBatch(const unsigned char* verb, int length, TbBatchFields* fields) {
  int rc = CheckExt(verb, length, VERB_TbBatchOp, TB_BATCH_FIXED);
  if (rc != 0) return rc;
  TbBatchFields f = GetBatchFixed(verb, length);
  if (f.format != TB_BATCH_FORMAT || f.type > TB_BATCH_INVENTORY) return TB_VERB_BAD_FIELD;
  // The entries of an inventory batch must be even in number: a count of 3 is refused before any
  // entry is looked at.
  if (f.type == TB_BATCH_INVENTORY && f.count % 2 != 0) return TB_VERB_BAD_FIELD;
  int at = TB_BATCH_FIXED;
  for (int i = 0; i < f.count; ++i) {
    int left = length - at;
    const unsigned char* e = verb + at;
    // An inventory batch carries the client's verbs as they came, in the
    // short form as well.
    uint32_t entryLength = EntryLength(e, left, f.type == TB_BATCH_INVENTORY);
    // Also ends the walk when the count promises more entries than there are bytes, since nothing
    // fits in what is left.
    if (entryLength == 0) return TB_VERB_BAD_FIELD;
    at += static_cast<int>(entryLength);
  }
  // Bytes left over after the last counted entry make the batch invalid. NextBatchEntry relies on
  // this: it ignores the count and goes by the remaining bytes.
  if (at != length) return TB_VERB_BAD_FIELD;
  *fields = f;
  return TB_VERB_OK;
}

// The cursor holds pointers into the batch's verb, so that buffer must stay in place and unchanged
// during the walk.
TbBatchCursor FirstBatchEntry(const TbBatchFields& fields) {
  TbBatchCursor cursor;
  cursor.next = fields.entries;
  cursor.left = fields.entriesLength;
  return cursor;
}

// Returns 1 with the next entry, or 0 at the end. 0 also comes for an entry that cannot be framed,
// so the end and a damaged entry look alike unless ReadBatch has accepted the batch first.
int NextBatchEntry(TbBatchCursor* cursor, const unsigned char** entry, int* length) {
  // Short entries are accepted whatever the batch type, because the cursor does not carry it; the
  // restriction by type is made in ReadBatch.
  uint32_t n = EntryLength(cursor->next, cursor->left, true);
  if (n == 0) return 0;
  *entry = cursor->next;
  *length = static_cast<int>(n);
  cursor->next += n;
  cursor->left -= static_cast<int>(n);
  return 1;
}

// Builds one slot of fixed size for each request entry: the entry's leading bytes with its result
// laid over them. `results` must hold `request.count` values. `out` must not overlap the request,
// because PutExt clears it before the entries are read.
int BuildBatchAnswer(const TbBatchFields& request, const int32_t* results, unsigned char* out, int outSize) {
  if (request.count > 0 && results == nullptr) return -1;
  int total = PutExt(out, outSize, VERB_TbBatchOp,
                     TB_BATCH_FIXED + static_cast<int64_t>(request.count) * TB_BATCH_SLOT);
  if (total < 0) return -1;
  // The summary is the largest result and never falls below 0: results 0, 8 and -1 give 8, and
  // results of only 0 and -1 give 0. A negative result therefore shows only in its own slot.
  int32_t summary = 0;
  TbBatchCursor cursor = FirstBatchEntry(request);
  for (int i = 0; i < request.count; ++i) {
    unsigned char* slot = out + TB_BATCH_FIXED + i * TB_BATCH_SLOT;
    const unsigned char* entry = nullptr;
    int entryLength = 0;
    if (NextBatchEntry(&cursor, &entry, &entryLength) != 0)
      std::memcpy(slot, entry, static_cast<size_t>(entryLength < TB_BATCH_SLOT ? entryLength : TB_BATCH_SLOT));
    // Must follow the copy, which brings along the request's own bytes at this place. In a TbOp,
    // byte 50 is where the return code stands.
    SetFour(slot + 50, static_cast<uint32_t>(results[i]));
    if (results[i] > summary) summary = results[i];
  }
  // Written last because the summary is known only after the loop. Format, count and type repeat
  // those of the request.
  PutBatchFixed(out, request.format, request.count, request.type, summary);
  return total;
}

// Reads the slotted form and not the chained entries that ReadBatch walks. Only a batch of table
// operations is accepted.
int ReadBatchAnswer(const unsigned char* verb, int length, TbBatchFields* fields) {
  int rc = CheckExt(verb, length, VERB_TbBatchOp, TB_BATCH_FIXED);
  if (rc != 0) return rc;
  TbBatchFields f = GetBatchFixed(verb, length);
  if (f.format != TB_BATCH_FORMAT || f.type != TB_BATCH_TABLE_OPS) return TB_VERB_BAD_FIELD;
  // Slots are of equal size, so the length follows from the count and must match exactly. That is
  // what lets BatchAnswerResult reach a slot by multiplication.
  if (static_cast<int64_t>(TB_BATCH_FIXED) + static_cast<int64_t>(f.count) * TB_BATCH_SLOT != length)
    return TB_VERB_BAD_FIELD;
  *fields = f;
  return TB_VERB_OK;
}

int32_t BatchAnswerResult(const TbBatchFields& answer, int i) {
  // An index outside the answer also gives -1, so a caller that must tell this from a result of -1
  // has to check the count itself.
  if (i < 0 || i >= answer.count) return -1;
  return static_cast<int32_t>(GetFour(answer.entries + i * TB_BATCH_SLOT + 50));
}

// ===========================================================================
// InvOpEntry
// ===========================================================================

namespace {

// Places one string of an InvOpEntry at the running end of its variable area.
void PutInvString(unsigned char* out, int offsetAt, const unsigned char* text, uint16_t length, uint32_t* running) {
  // An empty string keeps the zero offset and length left by PutExt and takes no room. With a
  // domain of 4 bytes, no string1, a string2 of 6 and an owner of 3, the offsets are 0, none, 4
  // and 10.
  if (length == 0) return;
  SetTwo(out + offsetAt, *running);
  SetTwo(out + offsetAt + 2, length);
  std::memcpy(out + TB_INVOP_FIXED + *running, text, length);
  *running += length;
}

}  // namespace

// The fixed part holds the numbers and four offset and length pairs; the strings follow it in the
// order domain, string1, string2, owner.
int BuildInvOpEntry(const InvOpEntryFields& f, unsigned char* out, int outSize) {
  if ((f.domainLength > 0 && f.domain == nullptr) || (f.string1Length > 0 && f.string1 == nullptr) ||
      (f.string2Length > 0 && f.string2 == nullptr) || (f.ownerLength > 0 && f.owner == nullptr))
    return -1;
  int64_t total = static_cast<int64_t>(TB_INVOP_FIXED) + f.domainLength + f.string1Length + f.string2Length +
                  f.ownerLength;
  // An entry has its own ceiling, TB_INVOP_MAX, besides the room in `out`. ReadInvOpEntry applies
  // the same one, so what this builds is not refused for its size.
  if (total > TB_INVOP_MAX) return -1;
  if (PutExt(out, outSize, VERB_InvOpEntry, total) < 0) return -1;
  SetTwo(out + 12, f.format);
  SetFour(out + 14, f.operation);
  SetFour(out + 18, f.nodeId);
  PutTmidx(out + 22, f.index);
  out[30] = f.flagsA;
  out[31] = f.flagsB;
  // Shared by the four PutInvString calls, each of which starts where the one before it ended.
  // Reordering the calls would move the strings but still give matching offsets.
  uint32_t running = 0;
  PutInvString(out, 46, f.domain, f.domainLength, &running);
  SetFour(out + 50, f.objectHigh);
  SetFour(out + 54, f.objectLow);
  out[58] = f.groupType;
  SetFour(out + 59, f.group1);
  SetFour(out + 63, f.group2);
  SetFour(out + 67, f.value64First);
  SetFour(out + 71, f.value64Second);
  SetTwo(out + 75, f.value2);
  SetFour(out + 77, f.value4);
  SetFour(out + 81, f.optional4);
  PutInvString(out, 85, f.string1, f.string1Length, &running);
  PutInvString(out, 89, f.string2, f.string2Length, &running);
  PutInvString(out, 93, f.owner, f.ownerLength, &running);
  out[97] = f.merge;
  out[98] = f.archiveFlag;
  out[99] = f.backupFlag;
  return static_cast<int>(total);
}

// The strings in the result point into `verb` and carry no terminating zero, so they must be used
// with their lengths. `*fields` is set only on success.
int ReadInvOpEntry(const unsigned char* verb, int length, InvOpEntryFields* fields) {
  int rc = CheckExt(verb, length, VERB_InvOpEntry, TB_INVOP_FIXED);
  if (rc != 0) return rc;
  if (length > TB_INVOP_MAX) return TB_VERB_BAD_FIELD;
  InvOpEntryFields f;
  if ((rc = ReadField(verb, length, TB_INVOP_FIXED, 46, 48, &f.domain, &f.domainLength)) != 0) return rc;
  if ((rc = ReadField(verb, length, TB_INVOP_FIXED, 85, 87, &f.string1, &f.string1Length)) != 0) return rc;
  if ((rc = ReadField(verb, length, TB_INVOP_FIXED, 89, 91, &f.string2, &f.string2Length)) != 0) return rc;
  if ((rc = ReadField(verb, length, TB_INVOP_FIXED, 93, 95, &f.owner, &f.ownerLength)) != 0) return rc;
  f.format = static_cast<uint16_t>(GetTwo(verb + 12));
  f.operation = GetFour(verb + 14);
  f.nodeId = GetFour(verb + 18);
  f.index = GetTmidx(verb + 22);
  f.flagsA = verb[30];
  f.flagsB = verb[31];
  f.objectHigh = GetFour(verb + 50);
  f.objectLow = GetFour(verb + 54);
  f.groupType = verb[58];
  f.group1 = GetFour(verb + 59);
  f.group2 = GetFour(verb + 63);
  f.value64First = GetFour(verb + 67);
  f.value64Second = GetFour(verb + 71);
  f.value2 = static_cast<uint16_t>(GetTwo(verb + 75));
  f.value4 = GetFour(verb + 77);
  f.optional4 = GetFour(verb + 81);
  f.merge = verb[97];
  f.archiveFlag = verb[98];
  f.backupFlag = verb[99];
  *fields = f;
  return TB_VERB_OK;
}

// ===========================================================================
// Transactions and locks
// ===========================================================================

int BuildBeginTxn(unsigned char* out, int outSize) { return PutShort(out, outSize, VERB_BeginTxn, kBeginTxnLength); }

// This verb is nothing but its header, so checking the header is the whole of reading it.
int ReadBeginTxn(const unsigned char* verb, int length) {
  return CheckShort(verb, length, VERB_BeginTxn, kBeginTxnLength);
}

// The answer is an extended verb though the request is a short one. Byte 12 and everything after
// the return code stay zero.
int BuildBeginTxnResp(const BeginTxnRespFields& f, unsigned char* out, int outSize) {
  int total = PutExt(out, outSize, VERB_BeginTxnResp, kBeginTxnRespLength);
  if (total < 0) return -1;
  PutTmidx(out + 13, f.index);
  SetFour(out + 21, static_cast<uint32_t>(f.returnCode));
  return total;
}

int ReadBeginTxnResp(const unsigned char* verb, int length, BeginTxnRespFields* fields) {
  int rc = CheckExt(verb, length, VERB_BeginTxnResp, kBeginTxnRespLength);
  if (rc != 0) return rc;
  // Written straight into the caller's fields: nothing after CheckExt can fail, and the offsets
  // used lie inside the fixed length it has confirmed.
  fields->index = GetTmidx(verb + 13);
  fields->returnCode = static_cast<int32_t>(GetFour(verb + 21));
  return TB_VERB_OK;
}

int BuildTmEnd(const TmEndFields& f, unsigned char* out, int outSize) {
  int total = PutExt(out, outSize, VERB_TmEnd, kTmEndLength);
  if (total < 0) return -1;
  PutTmidx(out + 13, f.index);
  // The flag is carried as a plain byte, and ReadTmEnd hands back whatever value arrived without
  // reducing it to 0 or 1.
  out[21] = f.abort;
  return total;
}

int ReadTmEnd(const unsigned char* verb, int length, TmEndFields* fields) {
  int rc = CheckExt(verb, length, VERB_TmEnd, kTmEndLength);
  if (rc != 0) return rc;
  fields->index = GetTmidx(verb + 13);
  fields->abort = verb[21];
  return TB_VERB_OK;
}

// The outcome and the reason are the two bytes that follow the short header, which makes the verb
// 6 bytes long.
int BuildEndTxn(const EndTxnFields& f, unsigned char* out, int outSize) {
  int total = PutShort(out, outSize, VERB_EndTxn, kEndTxnLength);
  if (total < 0) return -1;
  out[4] = f.outcome;
  out[5] = f.reason;
  return total;
}

int ReadEndTxn(const unsigned char* verb, int length, EndTxnFields* fields) {
  int rc = CheckShort(verb, length, VERB_EndTxn, kEndTxnLength);
  if (rc != 0) return rc;
  fields->outcome = verb[4];
  fields->reason = verb[5];
  return TB_VERB_OK;
}

int BuildTmLock(const TmLockFields& f, unsigned char* out, int outSize) {
  // PutNamed comes first because it clears the buffer and places the key; the remaining fields are
  // then filled in around its pair at 29 and 31. The key has no zero after it, so a key of 10
  // bytes gives 51 + 10 = 61.
  int total = PutNamed(out, outSize, VERB_TmLock, kTmLockFixed, f.key, f.keyLength, 0, 29, 31);
  if (total < 0) return -1;
  out[12] = f.sessionFlag;
  PutTmidx(out + 13, f.index);
  SetFour(out + 21, f.type);
  SetFour(out + 25, f.nameSpace);
  out[33] = f.mode;
  out[34] = f.wait;
  SetFour(out + 35, f.sessionNumber);
  return total;
}

// The key points into `verb` and is null when empty. Mode, wait and type are passed on unchecked,
// so judging their values is left to the caller.
int ReadTmLock(const unsigned char* verb, int length, TmLockFields* fields) {
  int rc = CheckExt(verb, length, VERB_TmLock, kTmLockFixed);
  if (rc != 0) return rc;
  TmLockFields f;
  if ((rc = ReadField(verb, length, kTmLockFixed, 29, 31, &f.key, &f.keyLength)) != 0) return rc;
  f.sessionFlag = verb[12];
  f.index = GetTmidx(verb + 13);
  f.type = GetFour(verb + 21);
  f.nameSpace = GetFour(verb + 25);
  f.mode = verb[33];
  f.wait = verb[34];
  // The session number counts only when its flag is set. BuildTmLock writes the number regardless,
  // so a sender that leaves the flag at 0 has its number read as 0.
  f.sessionNumber = f.sessionFlag != 0 ? GetFour(verb + 35) : 0;
  *fields = f;
  return TB_VERB_OK;
}

// The answer that carries just a return code, at byte 13; the other bytes after the header stay
// zero.
int BuildRC(int32_t returnCode, unsigned char* out, int outSize) {
  int total = PutExt(out, outSize, VERB_RC, kRCLength);
  if (total < 0) return -1;
  SetFour(out + 13, static_cast<uint32_t>(returnCode));
  return total;
}

int ReadRC(const unsigned char* verb, int length, int32_t* returnCode) {
  int rc = CheckExt(verb, length, VERB_RC, kRCLength);
  // Reached only for a valid verb: on a non-zero rc `*returnCode` is untouched and must not be
  // read as the peer's answer.
  if (rc != 0) return rc;
  *returnCode = static_cast<int32_t>(GetFour(verb + 13));
  return TB_VERB_OK;
}

int BuildTmUnLock(const TmUnLockFields& f, unsigned char* out, int outSize) {
  // Index, type, name space and the key's pair stand at the same offsets as in TmLock, but the key
  // itself starts at 49 and not at 51.
  int total = PutNamed(out, outSize, VERB_TmUnLock, kTmUnLockFixed, f.key, f.keyLength, 0, 29, 31);
  if (total < 0) return -1;
  PutTmidx(out + 13, f.index);
  SetFour(out + 21, f.type);
  SetFour(out + 25, f.nameSpace);
  return total;
}

int ReadTmUnLock(const unsigned char* verb, int length, TmUnLockFields* fields) {
  int rc = CheckExt(verb, length, VERB_TmUnLock, kTmUnLockFixed);
  if (rc != 0) return rc;
  // Filled in only once the key is known to lie inside the verb, then copied out as a whole.
  TmUnLockFields f;
  if ((rc = ReadField(verb, length, kTmUnLockFixed, 29, 31, &f.key, &f.keyLength)) != 0) return rc;
  f.index = GetTmidx(verb + 13);
  f.type = GetFour(verb + 21);
  f.nameSpace = GetFour(verb + 25);
  *fields = f;
  return TB_VERB_OK;
}

// ===========================================================================
// Option query
// ===========================================================================

int BuildQueryServerOption(const QueryServerOptionFields& f, unsigned char* out, int outSize) {
  // The verb holds only the name, so PutNamed does all the work. A name of 3 bytes starts at 33,
  // and with its zero the verb is 37 bytes long.
  return PutNamed(out, outSize, VERB_QueryServerOption, kQueryOptionFixed - 1, f.name, f.nameLength, 1, 13, 15);
}

int ReadQueryServerOption(const unsigned char* verb, int length, QueryServerOptionFields* fields) {
  int rc = CheckExt(verb, length, VERB_QueryServerOption, kQueryOptionFixed);
  if (rc != 0) return rc;
  QueryServerOptionFields f;
  // The trailer of 1 makes sure that a byte follows the name inside the verb, but does not test
  // that it is zero. Use the name with its length.
  if ((rc = ReadField(verb, length, kQueryOptionFixed - 1, 13, 15, &f.name, &f.nameLength, 1)) != 0) return rc;
  *fields = f;
  return TB_VERB_OK;
}

int BuildQueryServerOptionResp(const QueryServerOptionRespFields& f, unsigned char* out, int outSize) {
  if ((f.nameLength > 0 && f.name == nullptr) || (f.valueLength > 0 && f.value == nullptr)) return -1;
  // The extra byte is the zero after the value. The name has none, since the value follows it
  // directly.
  int total = PutExt(out, outSize, VERB_QueryServerOptionResp,
                     static_cast<int64_t>(kQueryOptionRespFixed) + f.nameLength + f.valueLength + 1);
  if (total < 0) return -1;
  SetFour(out + 13, static_cast<uint32_t>(f.returnCode));
  SetTwo(out + 17, f.kind);
  SetTwo(out + 19, 0);
  SetTwo(out + 21, f.nameLength);
  // The value's offset is the name's length. A name of 6 bytes and a value of 3 put the name at
  // 56, the value at 62 and the zero at 65, 66 bytes in all.
  SetTwo(out + 23, f.nameLength);
  SetTwo(out + 25, f.valueLength);
  SetFour(out + 27, f.high);
  SetFour(out + 31, f.low);
  SetFour(out + 35, static_cast<uint32_t>(f.integer));
  out[39] = f.yesNo;
  if (f.nameLength > 0) std::memcpy(out + kQueryOptionRespFixed, f.name, f.nameLength);
  if (f.valueLength > 0) std::memcpy(out + kQueryOptionRespFixed + f.nameLength, f.value, f.valueLength);
  return total;
}

int ReadQueryServerOptionResp(const unsigned char* verb, int length, QueryServerOptionRespFields* fields) {
  // The smallest valid answer has an empty name and an empty value and still ends with the zero,
  // hence one byte more than the fixed part.
  int rc = CheckExt(verb, length, VERB_QueryServerOptionResp, kQueryOptionRespFixed + 1);
  if (rc != 0) return rc;
  QueryServerOptionRespFields f;
  // No trailer is asked for here, unlike for the value, because a name in this verb is delimited
  // by its length alone.
  if ((rc = ReadField(verb, length, kQueryOptionRespFixed, 19, 21, &f.name, &f.nameLength)) != 0) return rc;
  if ((rc = ReadField(verb, length, kQueryOptionRespFixed, 23, 25, &f.value, &f.valueLength, 1)) != 0) return rc;
  f.returnCode = static_cast<int32_t>(GetFour(verb + 13));
  f.kind = GetTwo(verb + 17);
  f.high = GetFour(verb + 27);
  f.low = GetFour(verb + 31);
  f.integer = static_cast<int32_t>(GetFour(verb + 35));
  f.yesNo = verb[39];
  *fields = f;
  return TB_VERB_OK;
}

// ===========================================================================
// Ids
// ===========================================================================

int BuildAssignIdRequest(const AssignIdRequestFields& f, unsigned char* out, int outSize) {
  int total = PutExt(out, outSize, VERB_AssignIDRequest, kAssignIdRequestLength);
  if (total < 0) return -1;
  // Here `count` is the number of ids wanted; in the answer the field of the same name is the
  // number of ids that follow.
  SetFour(out + 13, f.keyType);
  SetFour(out + 17, f.count);
  PutTmidx(out + 21, f.index);
  return total;
}

int ReadAssignIdRequest(const unsigned char* verb, int length, AssignIdRequestFields* fields) {
  int rc = CheckExt(verb, length, VERB_AssignIDRequest, kAssignIdRequestLength);
  if (rc != 0) return rc;
  fields->keyType = GetFour(verb + 13);
  fields->count = GetFour(verb + 17);
  fields->index = GetTmidx(verb + 21);
  return TB_VERB_OK;
}

int BuildAssignIdResp(const AssignIdRespFields& f, const HiLo64* ids, unsigned char* out, int outSize) {
  if (f.count > 0 && ids == nullptr) return -1;
  // Each id takes 8 bytes after the fixed part, so 3 ids give 37 + 24 = 61. The product is made in
  // 64 bits so that a large count is refused by PutExt and does not wrap.
  int total = PutExt(out, outSize, VERB_AssignIDRequestResp, kAssignIdRespFixed + 8 * static_cast<int64_t>(f.count));
  if (total < 0) return -1;
  SetFour(out + 13, static_cast<uint32_t>(f.returnCode));
  SetFour(out + 17, f.keyType);
  SetFour(out + 21, f.count);
  for (uint32_t i = 0; i < f.count; ++i) {
    // The low half goes first, then the high half; AssignedId reads them in this order.
    SetFour(out + kAssignIdRespFixed + 8 * i, ids[i].lo);
    SetFour(out + kAssignIdRespFixed + 8 * i + 4, ids[i].hi);
  }
  return total;
}

int ReadAssignIdResp(const unsigned char* verb, int length, AssignIdRespFields* fields) {
  int rc = CheckExt(verb, length, VERB_AssignIDRequestResp, kAssignIdRespFixed);
  if (rc != 0) return rc;
  uint32_t count = GetFour(verb + 21);
  // The count comes from the sender, so it must account for the length exactly before AssignedId
  // indexes by it. In 32 bits a count of 0x20000000 times 8 would wrap to 0 and pass for an empty
  // list; the 64-bit product prevents that.
  if (static_cast<uint64_t>(kAssignIdRespFixed) + 8ull * count != static_cast<uint64_t>(length))
    return TB_VERB_BAD_FIELD;
  fields->returnCode = static_cast<int32_t>(GetFour(verb + 13));
  fields->keyType = GetFour(verb + 17);
  fields->count = count;
  // The ids stay in the verb as bytes and are decoded one at a time by AssignedId, so the buffer
  // must outlive `fields`. They begin at the odd offset 37, which is why they are not read as an
  // array of HiLo64.
  fields->ids = verb + kAssignIdRespFixed;
  return TB_VERB_OK;
}

HiLo64 AssignedId(const AssignIdRespFields& f, uint32_t i) {
  HiLo64 id{0, 0};
  // An index past the end, or fields that hold no ids, gives an id of zero in both halves and no
  // error.
  if (i >= f.count || f.ids == nullptr) return id;
  id.lo = GetFour(f.ids + 8 * i);
  id.hi = GetFour(f.ids + 8 * i + 4);
  return id;
}

// ===========================================================================
// Policy domains
// ===========================================================================

int BuildPmLoadDomain(const PmLoadDomainFields& f, unsigned char* out, int outSize) {
  // Must precede the other fields, since it clears the buffer. The start passed is 45, one below
  // the fixed length that counts the name's zero.
  int total = PutNamed(out, outSize, VERB_PmLoadDomain, kPmLoadFixed - 1, f.name, f.nameLength, 1, 25, 27);
  if (total < 0) return -1;
  PutTmidx(out + 13, f.index);
  SetFour(out + 21, static_cast<uint32_t>(f.domainId));
  return total;
}

int ReadPmLoadDomain(const unsigned char* verb, int length, PmLoadDomainFields* fields) {
  int rc = CheckExt(verb, length, VERB_PmLoadDomain, kPmLoadFixed);
  if (rc != 0) return rc;
  PmLoadDomainFields f;
  // The same start of 45 as in the builder; passing the fixed length itself would shift the name
  // by one byte.
  if ((rc = ReadField(verb, length, kPmLoadFixed - 1, 25, 27, &f.name, &f.nameLength, 1)) != 0) return rc;
  f.index = GetTmidx(verb + 13);
  f.domainId = static_cast<int32_t>(GetFour(verb + 21));
  *fields = f;
  return TB_VERB_OK;
}

int BuildPmLoadDomainResp(const PmLoadDomainRespFields& f, unsigned char* out, int outSize) {
  // Built at TB_PM_LOAD_RESP_LENGTH, while ReadPmLoadDomainResp asks for 39 bytes only. The bytes
  // between the cache handle and the return code, 29 to 32, stay zero.
  int total = PutExt(out, outSize, VERB_PmLoadDomainResp, TB_PM_LOAD_RESP_LENGTH);
  if (total < 0) return -1;
  PutTmidx(out + 13, f.index);
  SetFour(out + 21, static_cast<uint32_t>(f.domainId));
  SetFour(out + 25, f.cacheHandle);
  SetFour(out + 33, static_cast<uint32_t>(f.returnCode));
  out[37] = 21;  // this host's character set (ASCII)
  out[38] = f.endOfData;
  return total;
}

int ReadPmLoadDomainResp(const unsigned char* verb, int length, PmLoadDomainRespFields* fields) {
  // The minimum is the last byte read here, the end-of-data marker at 38, so answers of different
  // total length are accepted as long as their header states it correctly.
  int rc = CheckExt(verb, length, VERB_PmLoadDomainResp, kPmLoadRespRead);
  if (rc != 0) return rc;
  fields->index = GetTmidx(verb + 13);
  fields->domainId = static_cast<int32_t>(GetFour(verb + 21));
  fields->cacheHandle = GetFour(verb + 25);
  fields->returnCode = static_cast<int32_t>(GetFour(verb + 33));
  fields->endOfData = verb[38];
  return TB_VERB_OK;
}

int BuildPmUnLoadDomain(const PmUnLoadDomainFields& f, unsigned char* out, int outSize) {
  // The scope byte at 25 pushes the name's pair to 26 and 28, one byte further than in
  // PmLoadDomain, so the offsets of the two verbs cannot be shared.
  int total = PutNamed(out, outSize, VERB_PmUnLoadDomain, kPmUnLoadFixed - 1, f.name, f.nameLength, 1, 26, 28);
  if (total < 0) return -1;
  PutTmidx(out + 13, f.index);
  SetFour(out + 21, static_cast<uint32_t>(f.domainId));
  out[25] = f.scope;
  return total;
}

int ReadPmUnLoadDomain(const unsigned char* verb, int length, PmUnLoadDomainFields* fields) {
  int rc = CheckExt(verb, length, VERB_PmUnLoadDomain, kPmUnLoadFixed);
  if (rc != 0) return rc;
  PmUnLoadDomainFields f;
  // The name may be empty: it is then null with length 0, and the verb has exactly its fixed
  // length of 50.
  if ((rc = ReadField(verb, length, kPmUnLoadFixed - 1, 26, 28, &f.name, &f.nameLength, 1)) != 0) return rc;
  f.index = GetTmidx(verb + 13);
  f.domainId = static_cast<int32_t>(GetFour(verb + 21));
  f.scope = verb[25];
  *fields = f;
  return TB_VERB_OK;
}

// ===========================================================================
// Storage pools
// ===========================================================================

int BuildStgPoolInfoQry(const StgPoolInfoQryFields& f, unsigned char* out, int outSize) {
  // The pool verbs start their fields at byte 12, directly after the header, where most of the
  // other extended verbs here start at 13.
  int total = PutExt(out, outSize, VERB_UNNAMED_POOL_INFO_QRY, kPoolQryLength);
  if (total < 0) return -1;
  SetFour(out + 12, static_cast<uint32_t>(f.poolId));
  PutTmidx(out + 16, f.index);
  return total;
}

int ReadStgPoolInfoQry(const unsigned char* verb, int length, StgPoolInfoQryFields* fields) {
  int rc = CheckExt(verb, length, VERB_UNNAMED_POOL_INFO_QRY, kPoolQryLength);
  if (rc != 0) return rc;
  fields->poolId = static_cast<int32_t>(GetFour(verb + 12));
  fields->index = GetTmidx(verb + 16);
  return TB_VERB_OK;
}

int BuildStgPoolInfoResp(const StgPoolInfoRespFields& f, unsigned char* out, int outSize) {
  int total = PutExt(out, outSize, VERB_UNNAMED_POOL_INFO_RESP, kPoolRespLength);
  if (total < 0) return -1;
  SetFour(out + 12, static_cast<uint32_t>(f.returnCode));
  // Pool values are sent only with a return code of 0. After a failure they stay zero on the wire,
  // and the verb keeps its full length.
  if (f.returnCode == 0) {
    // The order of this list is the order on the wire: element i goes to byte 16 + 4 * i, so
    // collocation is at 16 and devClassId at 40, with access next at 44. ReadStgPoolInfoResp holds
    // the same list, and both must change together.
    const int32_t values[] = {f.collocation,    f.maxScratch,      f.definedVolumes, f.emptyVolumes,
                              f.scratchVolumes, f.reservedScratch, f.devClassId};
    for (int i = 0; i < 7; ++i) SetFour(out + 16 + 4 * i, static_cast<uint32_t>(values[i]));
    SetTwo(out + 44, f.access);
    SetTwo(out + 46, f.dataFormat);
  }
  return total;
}

int ReadStgPoolInfoResp(const unsigned char* verb, int length, StgPoolInfoRespFields* fields) {
  int rc = CheckExt(verb, length, VERB_UNNAMED_POOL_INFO_RESP, kPoolRespLength);
  if (rc != 0) return rc;
  StgPoolInfoRespFields f;
  f.returnCode = static_cast<int32_t>(GetFour(verb + 12));
  // After a failure the fields keep the defaults of StgPoolInfoRespFields, and the bytes received
  // in their place are ignored.
  if (f.returnCode == 0) {
    int32_t* values[] = {&f.collocation,    &f.maxScratch,      &f.definedVolumes, &f.emptyVolumes,
                         &f.scratchVolumes, &f.reservedScratch, &f.devClassId};
    for (int i = 0; i < 7; ++i) *values[i] = static_cast<int32_t>(GetFour(verb + 16 + 4 * i));
    f.access = GetTwo(verb + 44);
    f.dataFormat = GetTwo(verb + 46);
  }
  *fields = f;
  return TB_VERB_OK;
}

int BuildStgPoolInfoUpd(const StgPoolInfoUpdFields& f, unsigned char* out, int outSize) {
  // Only actions 0 to 7 exist on the wire. The reader applies the same limit, so raising it takes
  // a change at both ends.
  if (f.action > 7) return -1;
  int total = PutExt(out, outSize, VERB_UNNAMED_POOL_INFO_UPD, kPoolUpdLength);
  if (total < 0) return -1;
  SetFour(out + 12, static_cast<uint32_t>(f.poolId));
  SetFour(out + 16, f.action);
  return total;
}

int ReadStgPoolInfoUpd(const unsigned char* verb, int length, StgPoolInfoUpdFields* fields) {
  int rc = CheckExt(verb, length, VERB_UNNAMED_POOL_INFO_UPD, kPoolUpdLength);
  if (rc != 0) return rc;
  uint32_t action = GetFour(verb + 16);
  // Checked before either field is stored, so a refused action leaves the caller's fields
  // unchanged.
  if (action > 7) return TB_VERB_BAD_FIELD;
  fields->poolId = static_cast<int32_t>(GetFour(verb + 12));
  fields->action = action;
  return TB_VERB_OK;
}

// ===========================================================================
// Start-up and housekeeping
// ===========================================================================

int BuildCancelOldSessions(const CancelOldSessionsFields& f, unsigned char* out, int outSize) {
  // The start time fills the bytes from 13 up to the name's pair at 20, which leaves it seven
  // bytes.
  int total = PutNamed(out, outSize, VERB_CancelOldSessions, kCancelOldFixed - 1, f.name, f.nameLength, 1, 20, 22);
  if (total < 0) return -1;
  // A constant 1 in front of the start time; ReadCancelOldSessions does not look at it.
  out[12] = 1;
  std::memcpy(out + 13, f.startTime, sizeof(f.startTime));
  return total;
}

int ReadCancelOldSessions(const unsigned char* verb, int length, CancelOldSessionsFields* fields) {
  int rc = CheckExt(verb, length, VERB_CancelOldSessions, kCancelOldFixed);
  if (rc != 0) return rc;
  CancelOldSessionsFields f;
  if ((rc = ReadField(verb, length, kCancelOldFixed - 1, 20, 22, &f.name, &f.nameLength, 1)) != 0) return rc;
  // Copied as raw bytes in both directions, with no conversion of the date.
  std::memcpy(f.startTime, verb + 13, sizeof(f.startTime));
  *fields = f;
  return TB_VERB_OK;
}

int BuildRefreshVolumeHistory(unsigned char* out, int outSize) {
  // Carries no data: the 14 bytes after the header stay zero, but the reader still requires them.
  return PutExt(out, outSize, VERB_RefreshVolumeHistory, kRefreshLength);
}

int ReadRefreshVolumeHistory(const unsigned char* verb, int length) {
  return CheckExt(verb, length, VERB_RefreshVolumeHistory, kRefreshLength);
}

// A ping is the bare four-byte short header, and ReadPing accepts no other length.
int BuildPing(unsigned char* out, int outSize) { return PutShort(out, outSize, VERB_Ping, kPingLength); }

int ReadPing(const unsigned char* verb, int length) { return CheckShort(verb, length, VERB_Ping, kPingLength); }

int BuildTimeQry(unsigned char* out, int outSize) { return PutShort(out, outSize, VERB_TimeQry, kTimeQryLength); }

int ReadTimeQry(const unsigned char* verb, int length) {
  return CheckShort(verb, length, VERB_TimeQry, kTimeQryLength);
}

namespace {

// Packs a date into seven bytes: two for the year and one for each of the other parts. The two
// fields of a TimeQryResp follow each other without a gap, at 4 and 11, and end at its length of
// 18.
void PutTimeField(unsigned char* at, const PackedDate& date) {
  SetTwo(at, date.year);
  at[2] = date.mon;
  at[3] = date.day;
  at[4] = date.hour;
  at[5] = date.min;
  at[6] = date.sec;
}

PackedDate GetTimeField(const unsigned char* at) {
  PackedDate date;
  // PutTimeField writes a year of 124 as the bytes 0 and 124, and only the second is taken back.
  // The high byte at `at[0]` is ignored, so a year above 255 does not survive the round trip.
  date.year = at[1];  // the low byte of the year field
  date.mon = at[2];
  date.day = at[3];
  date.hour = at[4];
  date.min = at[5];
  date.sec = at[6];
  return date;
}

}  // namespace

int BuildTimeQryResp(const TimeQryRespFields& f, unsigned char* out, int outSize) {
  int total = PutShort(out, outSize, VERB_TimeQryResp, kTimeQryRespLength);
  if (total < 0) return -1;
  // Local time first, then GMT; ReadTimeQryResp depends on this order, as nothing in the verb
  // marks which is which.
  PutTimeField(out + 4, f.local);
  PutTimeField(out + 11, f.gmt);
  return total;
}

int ReadTimeQryResp(const unsigned char* verb, int length, TimeQryRespFields* fields) {
  int rc = CheckShort(verb, length, VERB_TimeQryResp, kTimeQryRespLength);
  if (rc != 0) return rc;
  // The parts of both dates are handed over without a range check, so a month or an hour arrives
  // just as it was sent.
  fields->local = GetTimeField(verb + 4);
  fields->gmt = GetTimeField(verb + 11);
  return TB_VERB_OK;
}

}  // namespace tb
