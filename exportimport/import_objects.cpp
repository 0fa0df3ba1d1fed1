// The readers of object records: archive copies, backup versions and
// space-managed files of an export stream. Each reader decides whether the
// object is selected, asks this server to insert its inventory rows with one
// object verb on the import's in-process administrative session, and stores
// the object's bytes from the data records that follow through the bitfile
// layer. Objects that are not imported have their data records passed over.
//
// Every text pair of an object record is checked against the record before
// it is read: a record with a pair outside it is invalid stream data and
// ends the import before anything of that object is stored. An object whose
// data records hold fewer bytes than its size is not stored either (the
// store fails and the import ends with a rollback). A stored object header
// that would not fit its 4434-byte buffer is refused like a header that the
// stream does not describe (messages 557 and 569).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "bitfile/bf.h"
#include "exportimport/ex.h"
#include "exportimport/ex_admsess.h"
#include "exportimport/ex_int.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"

namespace {

// Verb codes of the three inserts and their two answers. Only a backup insert may be answered with
// XIInsertResp2.
constexpr int kXIArchive = 112, kXIBackup = 113, kXISpaceMg = 114, kXIInsertResp = 117, kXIInsertResp2 = 125;
constexpr int kMigrQryItem = 53;
constexpr int kBackInsNormEnhanced = 197;
// Both the allocation for a stored header and the upper limit for the length the insert answer
// gives it.
constexpr uint32_t kStoredHeaderSize = 4434;
// The texts of a stored header start here, and the offsets in its pairs count from this point.
constexpr uint32_t kStoredHeaderFixed = 104;
constexpr uint32_t kTxnIdLength = 12;
constexpr int kMsgBackupText = 23448;
// Ids below this value leave bit 0x40000000 free, which BitfileFsId uses to mark archive ids.
constexpr uint32_t kNoFsId = 0x3FFFFFFF;
constexpr uint32_t kDomainMax = 30;

// The longest answer of an insert: XIInsertResp2 with its pool and domain.
constexpr uint32_t kBackupAnswerSize = 111;
// Space-managed inserts use this limit too, as they accept the same short answer.
constexpr uint32_t kArchiveAnswerSize = 63;

// For an unknown code the result points into the caller's `unknown` buffer, which must live as
// long as the text is used.
const char* ObjTypeText(int code, char* unknown, size_t size) {
  switch (code) {
    case 30: return "DIR";
    case 31: return "IMAGE";
    case 33: return "FILE";
    case 34: return "DELTA";
    case 35: return "BASE";
    case 50: return "IMAGE_VOL_EXTENTS";
    case 51: return "IMAGE_VOL_DATA";
    case 52: return "IMAGE_OBF_EXTENTS";
    case 53: return "IMAGE_OBF_DATA";
    default: std::snprintf(unknown, size, "UNKNOWN(%d)", code); return unknown;
  }
}

// A text field of a record: its bytes, converted from EBCDIC unless tagged
// when `convert` is set.
struct Text {
  // May contain zero bytes and ends with the Unicode tag if there is one; use length() together
  // with the data where the full text matters.
  std::string bytes;
  bool tagged = false;
  int length() const { return static_cast<int>(bytes.size()); }
  const char* c() const { return bytes.c_str(); }
};

// An object record checked field by field.
class RecordView {
 public:
  // Keeps a pointer to the record, not a copy, so the record must stay in place while the view is
  // used. The length comes from the record's first two bytes.
  RecordView(const unsigned char* rec, uint32_t fixed) : rec_(rec), length_(GetTwo(rec)), fixed_(fixed) {
    if (length_ < fixed_) ok_ = false;
  }
  bool ok() const { return ok_; }
  uint32_t length() const { return length_; }
  uint32_t fixed() const { return fixed_; }
  // Makes no range check; the caller must know that the offset lies inside the record.
  const unsigned char* at(uint32_t offset) const { return rec_ + offset; }
  // The pair at `pairAt`, at most `cap` bytes used; a pair outside the
  // fixed part or a text past the record marks the record bad.
  Text Field(uint32_t pairAt, uint32_t cap, bool convert) {
    Text t;
    // After a first failure the remaining calls return empty texts and keep the first bad pair. A
    // reader can therefore take its fields one after another and test ok() once at the end.
    if (!ok_) return t;
    if (pairAt + 4 > fixed_) {
      ok_ = false;
      badPair_ = pairAt;
      return t;
    }
    uint32_t offset = GetTwo(rec_ + pairAt), n = GetTwo(rec_ + pairAt + 2);
    // An empty text is accepted without a look at its offset.
    if (n == 0) return t;
    // With fixed 91, offset 100 and n 20 the record must be at least 211 bytes long. The sum is
    // made in 64 bits so it cannot wrap.
    if (static_cast<uint64_t>(fixed_) + offset + n > length_) {
      ok_ = false;
      badPair_ = pairAt;
      return t;
    }
    // Cut after the range test, so an overlong text is shortened while one outside the record is
    // refused.
    if (n > cap) n = cap;
    t.bytes.assign(reinterpret_cast<const char*>(rec_ + fixed_ + offset), n);
    t.tagged = n >= UNICODE_TAG_LENGTH && psHasUnicodeTag(t.bytes.data(), static_cast<int>(n));
    if (convert && !t.tagged) ConvertToAscii(reinterpret_cast<unsigned char*>(t.bytes.data()), static_cast<int>(n));
    return t;
  }
  uint32_t badPair() const { return badPair_; }

 private:
  const unsigned char* rec_;
  uint32_t length_;
  uint32_t fixed_;
  bool ok_ = true;
  uint32_t badPair_ = 0;
};

int BadRecord(int type, const RecordView& v) {
  char fault[80];
  std::snprintf(fault, sizeof(fault), "the text pair at offset %u lies outside the record",
                static_cast<unsigned>(v.badPair()));
  outMsgf(693, XiRecordName(type), static_cast<int>(v.length()), v.ok() ? "the record is too short" : fault);
  return XI_IMPORT_INVALID;
}

// A variable-area verb being built: fields are placed behind each other.
class VerbBuilder {
 public:
  // Clears the fixed part only. Fixed fields are set after this, and the caller keeps ownership of
  // the buffer.
  VerbBuilder(unsigned char* buffer, uint32_t fixed, uint32_t room) : b_(buffer), fixed_(fixed), room_(room) {
    std::memset(b_, 0, fixed_);
  }
  bool Put(uint32_t pairAt, const void* data, uint32_t n) {
    // Tested before anything is written, so a false leaves the verb as it was. The readers join
    // their Put calls with && and stop at the first that fails.
    if (fixed_ + used_ + n > room_) return false;
    // The offset counts from the end of the fixed part; the order of the Put calls decides the
    // position, not the order of the pairs.
    SetTwo(b_ + pairAt, used_);
    SetTwo(b_ + pairAt + 2, n);
    if (n > 0) std::memcpy(b_ + fixed_ + used_, data, n);
    used_ += n;
    return true;
  }
  bool Put(uint32_t pairAt, const Text& t) { return Put(pairAt, t.bytes.data(), static_cast<uint32_t>(t.bytes.size())); }
  // Reserves the identifier's bytes, zeroed, and returns where they are. The length of the verb is
  // thus settled before WriteTxnId fills them in. Null when there is no room.
  unsigned char* TxnField(uint32_t pairAt) {
    if (fixed_ + used_ + kTxnIdLength > room_) return nullptr;
    SetTwo(b_ + pairAt, used_);
    SetTwo(b_ + pairAt + 2, kTxnIdLength);
    unsigned char* p = b_ + fixed_ + used_;
    std::memset(p, 0, kTxnIdLength);
    used_ += kTxnIdLength;
    return p;
  }
  uint32_t Length() const { return fixed_ + used_; }
  unsigned char* bytes() { return b_; }

 private:
  unsigned char* b_;
  uint32_t fixed_;
  uint32_t room_;
  uint32_t used_ = 0;
};

// The high four bytes come first: 00 00 00 01 00 00 00 02 gives 4294967298.
uint64_t Eight(const unsigned char* p) { return (static_cast<uint64_t>(GetFour(p)) << 32) | GetFour(p + 4); }

// Seven bytes of 0xFF stand for a date that has not come. XiProcessBackupDataRec takes a version
// with such a date at offset 60 as the active one.
bool Never(const unsigned char* date) {
  for (int i = 0; i < 7; ++i)
    if (date[i] != 0xFF) return false;
  return true;
}

// Copies a 7-byte stream date, moved by `offset` seconds when `relative`.
void CopyDate(unsigned char* target, const unsigned char* source, bool relative, int32_t offset) {
  // Copied first, so each early return below leaves the unmoved date in the target.
  std::memcpy(target, source, 7);
  // Moving the all-0xFF date would turn an active backup version into an inactive one.
  if (!relative || Never(source)) return;
  uint16_t year = static_cast<uint16_t>(GetTwo(source));
  // PackedDate keeps the year as one byte counted from 1900: 2003 is held as 103, and years
  // outside 1900 to 2154 are left unmoved.
  if (year < 1900 || year > 1900 + 254) return;
  PackedDate d{static_cast<uint8_t>(year - 1900), source[2], source[3], source[4], source[5], source[6]};
  time_t t = ConvertToTimeT(d);
  if (t == static_cast<time_t>(-1)) return;
  // Going through time_t carries the shift over: 23:30 plus 3600 seconds becomes 00:30 of the next
  // day.
  PackedDate moved = ConvertFromTimeT(t + offset);
  SetTwo(target, static_cast<uint32_t>(moved.year) + 1900);
  target[2] = moved.mon;
  target[3] = moved.day;
  target[4] = moved.hour;
  target[5] = moved.min;
  target[6] = moved.sec;
}

// The trace form of a stream date.
void DateText(const unsigned char* d, char* out, size_t size) {
  std::snprintf(out, size, "%02u/%02u/%04u %02u:%02u:%02u", d[2], d[3], static_cast<unsigned>(GetTwo(d)), d[4], d[5],
                d[6]);
}

// No list means no match here; Selected asks only when a node list was given.
bool InList(char** patterns, const Text& name) {
  if (patterns == nullptr) return false;
  for (int i = 0; patterns[i] != nullptr; ++i)
    if (Match(name.c(), name.length(), patterns[i], static_cast<int>(std::strlen(patterns[i])))) return true;
  return false;
}

// Sends a verb whole: 0 or -8.
int SendVerb(void* endpoint, const unsigned char* verb, uint32_t length) {
  if (xiSend(endpoint, verb, static_cast<int32_t>(length)) != 0 || xiFlush(endpoint) != 0) {
    outMsgf(678, static_cast<int>(verb[2]));
    return XI_IMPORT_COMM_FAILED;
  }
  return 0;
}

// An object that is not stored must have its data records read past, or the next read of the
// stream would meet data in place of a record. A failure to do so ends the import.
int SkipData(XiParms* r) {
  if (XiSkipObject(r) != 0) {
    outMsgf(790, r->processName);
    return XI_IMPORT_INVALID;
  }
  return 0;
}

// `total` and `bytes` serve previews, `txnCount` and `txnBytes` real imports, whose transaction is
// still open. The caller passes both counters and the flag picks the pair.
void AddCounts(XiParms* r, uint32_t* total, uint32_t* txnCount, uint64_t bytes, bool preview) {
  pkAcquireMutex(&r->mutex);
  if (preview) {
    ++*total;
    r->bytes += bytes;
  } else {
    ++*txnCount;
    r->txnBytes += bytes;
  }
  pkReleaseMutex(&r->mutex);
}

// A preview passes the object's data over and counts it as imported.
int PreviewObject(XiParms* r, uint32_t* total, uint32_t* txnCount, uint64_t bytes) {
  // The data goes first: an object whose data cannot be passed over is not counted.
  int rc = SkipData(r);
  if (rc != 0) return rc;
  AddCounts(r, total, txnCount, bytes, true);
  return 0;
}

// The file space an object goes into on this server: the name its file
// space was imported under.
Text FileSpaceHere(XiImportInfoRec* info, const Text& node, const Text& fileSpace) {
  // Holds the longest name, its Unicode tag and the closing zero.
  char newFs[1024 + UNICODE_TAG_LENGTH + 1];
  XiResolveNewFsName(info, node.c(), fileSpace.c(), newFs, sizeof(newFs));
  Text here;
  here.bytes = newFs;
  return here;
}

// The buffer of one object's insert verb, freed with it; null after
// message 132 naming the verb.
struct InsertVerb {
  // The allocation can fail, so a caller must test `p` before it uses the buffer.
  explicit InsertVerb(const char* verbName) : p(static_cast<unsigned char*>(PK_ALLOC(XI_VERB_BUFFER_SIZE))) {
    if (p == nullptr) outMsgf(132, __FILE__, __LINE__, verbName, XI_VERB_BUFFER_SIZE);
  }
  // Frees the verb on the many early returns of the readers.
  ~InsertVerb() {
    if (p != nullptr) PK_FREE(p);
  }
  // A copy would free the same buffer a second time.
  InsertVerb(const InsertVerb&) = delete;
  InsertVerb& operator=(const InsertVerb&) = delete;
  unsigned char* p;
};

// For the skipped and error counters, which are raised at once rather than through the transaction
// counts of AddCounts.
void Bump(XiParms* r, uint32_t* counter) {
  pkAcquireMutex(&r->mutex);
  ++*counter;
  pkReleaseMutex(&r->mutex);
}

// The answer of an insert, taken apart.
struct InsertAnswer {
  // The fields that only XIInsertResp2 carries (leaderId, domain, headerLength) keep their zero or
  // empty values after a plain XIInsertResp.
  int code = 0;
  int32_t nodeId = 0;
  uint32_t fsId = 0;
  char pool[31] = "";
  uint64_t objId = 0;
  int result = 0;
  uint64_t leaderId = 0;
  char domain[kDomainMax + 1] = "";
  uint32_t headerLength = 0;
};

// Reads an insert answer (XIInsertResp, or XIInsertResp2 when `allow2`):
// 0, -8 on a failed receive, -5 after message 680.
int RecvInsertAnswer(void* endpoint, uint32_t size, bool allow2, int expected, InsertAnswer* a,
                     unsigned char* buffer) {
  // Bytes that the answer does not fill read as zero.
  std::memset(buffer, 0, size);
  int rc = XiRecvVerb(endpoint, buffer, size);
  if (rc != 0) return XI_IMPORT_COMM_FAILED;
  a->code = buffer[2];
  uint32_t length = GetTwo(buffer);
  if (buffer[3] != 0xA5) {
    outMsgf(680, __FILE__, __LINE__, a->code, expected);
    return XI_IMPORT_PROTOCOL;
  }
  // Copies a name out of the answer: cut to `cap` first, then tested against both the answer's own
  // length and the buffer. `out` needs cap + 1 bytes; on false it is left alone.
  auto name = [&](uint32_t base, uint32_t pairAt, uint32_t cap, char* out) {
    uint32_t offset = GetTwo(buffer + pairAt), n = GetTwo(buffer + pairAt + 2);
    if (n > cap) n = cap;
    if (base + offset + n > length || base + offset + n > size) return false;
    std::memcpy(out, buffer + base + offset, n);
    out[n] = '\0';
    return true;
  };
  // Byte 32 is the last fixed one read, so a shorter answer falls through to message 680.
  if (a->code == kXIInsertResp && length >= 33) {
    a->nodeId = static_cast<int32_t>(GetFour(buffer + 4));
    a->fsId = GetFour(buffer + 8);
    a->objId = Eight(buffer + 24);
    a->result = buffer[32];
    // A pool name outside the answer becomes an empty name and does not fail the insert.
    if (!name(33, 20, 30, a->pool)) a->pool[0] = '\0';
    return 0;
  }
  if (allow2 && a->code == kXIInsertResp2 && length >= 51) {
    // This answer states where its variable area starts, while the texts of XIInsertResp start at
    // byte 33.
    uint32_t base = GetTwo(buffer + 6);
    a->nodeId = static_cast<int32_t>(GetFour(buffer + 8));
    a->fsId = GetFour(buffer + 12);
    a->objId = Eight(buffer + 28);
    a->result = buffer[36];
    a->leaderId = Eight(buffer + 37);
    a->headerLength = GetTwo(buffer + 49);
    // A start below 51 would put the names into the fixed part, so both are taken as empty.
    if (base < 51 || !name(base, 24, 30, a->pool)) a->pool[0] = '\0';
    if (base < 51 || !name(base, 45, kDomainMax, a->domain)) a->domain[0] = '\0';
    return 0;
  }
  outMsgf(680, __FILE__, __LINE__, a->code, kXIInsertResp);
  return XI_IMPORT_PROTOCOL;
}

// Resets the four fields together. It runs at the start of a backup record and after a store, so a
// header cannot stay behind and be stored with another object.
void FreeStoredHeader(XiParms* r) {
  if (r->savedHeader != nullptr) PK_FREE(r->savedHeader);
  r->savedHeader = nullptr;
  r->savedHeaderSize = 0;
  r->savedBytes = 0;
  r->expectedBytes = 0;
}

// The aggregation of the answer's node: decided once per run of objects of
// one node.
void DecideAggregation(XiParms* r, int32_t nodeId, const char* nodeName) {
  // Nothing to decide for the same node as last time, or without a list of nodes; the earlier
  // setting stays in force.
  if (nodeId == r->xiLastNodeId || r->noAggrCount == 0 || r->noAggrIds == nullptr) return;
  r->xiLastNodeId = nodeId;
  bool listed = false;
  for (int i = 0; i < r->noAggrCount; ++i)
    if (r->noAggrIds[i] == nodeId) listed = true;
  r->xiNoAggregate = listed ? 1 : 0;
  if (listed)
    TRACE(TR_XI, "Importing files for node %s without aggregation.\n", nodeName);
  else
    TRACE(TR_XI, "Aggregating imported files for node %s.\n", nodeName);
}

// Stores the object's bytes (`exact` of them, the stored header included):
// 0, or -6.
int StoreData(XiParms* r, const InsertAnswer& a, uint64_t size, uint64_t exact, uint32_t fsId, bool aggregate) {
  // An aggregated object announces at least `byteLimit` bytes: with a limit of 1000, a size of 200
  // is announced as 1000 and a size of 5000 as 5000. The true number goes separately in `exact`.
  uint64_t estimate = size;
  if (aggregate && size < r->byteLimit) estimate = r->byteLimit;
  // The object id and the estimate are split into halves, the low one first.
  int rc = XiImportObjectExact(r, a.pool, static_cast<uint32_t>(a.objId), static_cast<uint32_t>(a.objId >> 32),
                               static_cast<uint32_t>(estimate), static_cast<uint32_t>(estimate >> 32), a.nodeId,
                               static_cast<int32_t>(fsId), aggregate ? 1 : 0, exact);
  // Done before the result is looked at, so the header is released after a failed store too.
  FreeStoredHeader(r);
  return rc != 0 ? XI_IMPORT_READ_FAILED : 0;
}

// Looks for the data records of an object of size above 0: 1 when they
// follow, 0 when they are missing, -7 when the look failed.
int HasData(XiParms* r, uint64_t size) {
  // XiObjectHasData answers 0 when the data is there, the reverse of what this function returns.
  int rc = XiObjectHasData(r);
  if (rc == 0) return 1;
  if (rc == -11) {
    // The two numbers are the high and the low half of the size.
    TRACE(TR_XI, "Size of object w/missing data record %d %d.\n", static_cast<int>(size >> 32),
          static_cast<int>(size));
    return 0;
  }
  return XI_IMPORT_INVALID;
}

// Whether an object of `size` bytes comes with its data in the stream
// (*hasData); without, the verb's size field at `sizeField` goes to 0. 0,
// or HasData's failure.
int DataPresent(XiParms* r, uint64_t size, unsigned char* sizeField, bool* hasData) {
  *hasData = false;
  // An empty object has no data records to look for, so the stream is not touched.
  if (size == 0) return 0;
  int has = HasData(r, size);
  if (has < 0) return has;
  *hasData = has == 1;
  // The session must not be told of bytes that will not come. The callers run this before they
  // send the verb, and the stored header later copies the size from there.
  if (!*hasData) {
    SetFour(sizeField, 0);
    SetFour(sizeField + 4, 0);
  }
  return 0;
}

// The transaction identifier of the import: 0, or -7 after message 789.
int WriteTxnId(XiParms* r, unsigned char* field) {
  // `field` is the space that TxnField reserved in the verb, so this must come before the verb is
  // sent.
  if (field == nullptr || r->txn == nullptr || tmNormalizeTxnId(r->txn, field, kTxnIdLength) != TM_OK) {
    outMsgf(789, r->processName);
    return XI_IMPORT_INVALID;
  }
  return 0;
}

// The file-space id an object's bitfile is created with: 0 for the ids of
// backup sets and above.
uint32_t BitfileFsId(uint32_t fsId, int copyType) {
  // File space 5 becomes 0x40000005 for an archive copy and 0xFFFFFFFB (minus 5) for a
  // space-managed file, and stays 5 for a backup. The three kinds thus use different ids for one
  // file space.
  if (fsId >= kNoFsId) return 0;
  if (copyType == XI_COPY_ARCHIVE) return fsId | 0x40000000u;
  if (copyType == XI_COPY_SPACEMG) return static_cast<uint32_t>(-static_cast<int32_t>(fsId));
  return fsId;
}

// The names common to the three object kinds after selection.
struct Selection {
  Text node, fileSpace;
};

// The node, domain and file-space tests of the three readers; `why` gets
// the trace text of a refusal.
bool Selected(XiParms* r, XiImportInfoRec* info, const Text& node, const Text& fileSpace, const char** why,
              bool backup) {
  // Without a domain list or a node list the test is passed over. `why` is set on each refusal and
  // left alone on success, which XiProcessArchiveDataRec relies on.
  if (r->domainPatterns != nullptr && !XiIsAssignedToDomain(info, node.c())) {
    *why = backup ? "SKIPPED (wrong domain)\n" : "SKIPPED (not in DOMAIN)\n";
    return false;
  }
  if (r->nodePatterns != nullptr && !InList(r->nodePatterns, node)) {
    *why = backup ? "SKIPPED (wrong node)\n" : "SKIPPED (node not specified)\n";
    return false;
  }
  // Asked even without patterns: XiFileSpaceSelected selects nothing when the list it needs is
  // null.
  if (!XiFileSpaceSelected(r, fileSpace.c(), fileSpace.length())) {
    *why = backup ? "SKIPPED (wrong FS)\n" : "SKIPPED (fs not specified)\n";
    return false;
  }
  return true;
}


// An insert the session side did not take: a duplicate under merge is
// skipped and counted in `skipped`, a skipped object (24) or a duplicate
// without merge counts as an error, each with its data passed over; any
// other answer ends the import (690). True with the reader's result in
// `*result` when the object goes no further; false when it was inserted.
bool InsertRefused(XiParms* r, const InsertAnswer& a, uint32_t* skipped, bool hasData, const char* duplicateTrace,
                   const char* refusedTrace, int* result) {
  if (a.result == 0) return false;
  // Under merge a duplicate is expected, so it counts as skipped. Without merge the same answer
  // falls to the next branch and counts as an error.
  if (a.result == XI_TXN_DUPLICATE && r->mergeFileSpaces) {
    TRACE(TR_XIDETAIL, "%s", duplicateTrace);
    Bump(r, skipped);
  } else if (a.result == XI_TXN_SKIPPED || a.result == XI_TXN_DUPLICATE) {
    TRACE(TR_XIDETAIL, refusedTrace, a.result);
    Bump(r, &r->errors);
  } else {
    // Here the data is not passed over, because the import ends with this result.
    outMsgf(690, r->processName, a.result);
    TRACE(TR_XIDETAIL, refusedTrace, a.result);
    *result = XI_IMPORT_INVALID;
    return true;
  }
  *result = hasData ? SkipData(r) : 0;
  // `*result` can be 0 here: the object was dealt with, and the import goes on with the next
  // record.
  return true;
}

// The insert and store of a selected archive copy.
int ImportArchive(void* endpoint, XiParms* r, const unsigned char* rec, XiImportInfoRec* info, const RecordView& v,
                  const Text& node, const Text& fileSpace, const Text& hl, const Text& ll, const Text& copyGroup,
                  const Text& mgmtClass, const Text& owner, const Text& description, const Text& objInfo,
                  uint64_t size) {
  // The bytes counted are the record itself and the object's stated size, for example 300 + 5000 =
  // 5300.
  const uint64_t countedBytes = v.length() + size;
  // Leaves before a verb is built, so nothing is asked of the session.
  if (r->preview) return PreviewObject(r, &r->archives, &r->txnArchives, countedBytes);
  const Text fsHere = FileSpaceHere(info, node, fileSpace);
  InsertVerb insert("XIArchive");
  unsigned char* verb = insert.p;
  if (verb == nullptr) return XI_IMPORT_NO_MEMORY;
  VerbBuilder b(verb, 75, XI_VERB_BUFFER_SIZE);
  // The management class is placed before the copy group although its pair comes later; the pairs
  // carry the offsets, so a reader of the verb finds both.
  bool fits = b.Put(4, node) && b.Put(8, fsHere) && b.Put(13, hl) && b.Put(17, ll) && b.Put(25, mgmtClass) &&
              b.Put(21, copyGroup) && b.Put(29, owner) && b.Put(33, description) && b.Put(37, objInfo);
  unsigned char* txnField = fits ? b.TxnField(70) : nullptr;
  if (!fits || txnField == nullptr) return BadRecord(XI_ArchiveRec, v);
  // Set after the VerbBuilder cleared the fixed part.
  verb[12] = static_cast<unsigned char>(XiConvertFromExpObjType(rec[12]));
  // High half first, as Eight reads it. DataPresent may still set these eight bytes to zero.
  SetFour(verb + 41, static_cast<uint32_t>(size >> 32));
  SetFour(verb + 45, static_cast<uint32_t>(size));
  // The insertion date, moved only when relative dates are asked for.
  CopyDate(verb + 63, rec + 57, r->datesRelative != 0, r->relativeOffset);
  // Byte 64 is part of the fixed part from version 4 on; before that it is the first byte of the
  // variable area.
  verb[74] = r->version >= 4 ? rec[64] : 0;
  int rc = WriteTxnId(r, txnField);
  if (rc != 0) return rc;
  bool hasData = false;
  if ((rc = DataPresent(r, size, verb + 41, &hasData)) != 0) return rc;
  // Comes last, as the header needs the final length.
  XiBuildVerbHeader(verb, b.Length(), kXIArchive);
  if ((rc = SendVerb(endpoint, verb, b.Length())) != 0) return rc;
  InsertAnswer a;
  unsigned char answer[kBackupAnswerSize + 1];
  if ((rc = RecvInsertAnswer(endpoint, kArchiveAnswerSize, false, kXIInsertResp, &a, answer)) != 0) return rc;
  // `rc` carries the result: 0 when the object was skipped, an error when the import must end.
  if (InsertRefused(r, a, &r->skippedArchives, hasData, "SKIPPED (DUPLICATE)\n", "SKIPPED (RC=%d)\n", &rc)) return rc;
  if (hasData) {
    // Needs the node id from the answer, so it cannot be settled before the insert.
    DecideAggregation(r, a.nodeId, node.c());
    // There is no stored header for an archive copy, so the exact number of bytes is the size.
    rc = StoreData(r, a, size, size, BitfileFsId(a.fsId, XI_COPY_ARCHIVE), r->xiNoAggregate == 0);
    if (rc != 0) return rc;
  }
  AddCounts(r, &r->archives, &r->txnArchives, countedBytes, false);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared with the file-space readers
// ---------------------------------------------------------------------------

int XiFileSpaceSelected(XiParms* r, const char* name, int length) {
  // Tagged names are compared with one list and untagged names with another, as their bytes are in
  // different code pages.
  bool tagged = length >= UNICODE_TAG_LENGTH && psHasUnicodeTag(name, length);
  char** list = tagged ? r->uniFsPatterns : r->fsPatterns;
  // No list of the right kind selects nothing: a tagged name is refused when only untagged
  // patterns were given.
  if (list == nullptr) return 0;
  if (!tagged && length == 0) return 0;
  for (int i = 0; list[i] != nullptr; ++i) {
    int n = static_cast<int>(std::strlen(list[i]));
    // A pattern of just the match-any character takes any tagged name without going through Match.
    if (tagged && n == 1 && static_cast<unsigned char>(list[i][0]) == WILDCARD_MATCH_ANY) return 1;
    if (Match(name, length, list[i], n)) return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Inserts of an object that cannot be imported
// ---------------------------------------------------------------------------

int FormatInserts(XiParms* r, int objType, int msgNum, int nodeLength, const char* node, int fsLength,
                  const char* fileSpace, int hlLength, const char* hl, int llLength, const char* ll,
                  char* versionText, char* typeText, char* msgText, char* nodeText, char* fsText, char* hlText,
                  char* llText, char* nameText) {
  // An output pointer that is null is left out, so a caller asks only for the texts it needs. The
  // buffers must have the sizes used below.
  if (versionText != nullptr) {
    // Version 8 reads "(8)earlier than V51", 10 reads "(10)V51" and 11 reads "(11)V511 or later".
    const char* form = r->version < 9 ? "(%d)earlier than V51" : r->version < 11 ? "(%d)V51" : "(%d)V511 or later";
    std::snprintf(versionText, XI_INSERT_SHORT_SIZE, form, static_cast<int>(r->version));
  }
  if (typeText != nullptr) {
    char unknown[32];
    std::snprintf(typeText, XI_INSERT_SHORT_SIZE, "%s", ObjTypeText(objType, unknown, sizeof(unknown)));
  }
  if (msgText != nullptr) outFmtMsgf(msgText, msgNum);
  // For node and file space, which arrive as they stand in the stream. Untagged bytes are
  // converted from EBCDIC first, so a name that has been converted already must not be passed in.
  auto converted = [](const char* in, int length, int cap, char* out, bool local, int outSize) {
    if (length < 0) length = 0;
    if (length > cap) length = cap;
    std::string bytes(in != nullptr ? in : "", static_cast<size_t>(in != nullptr ? length : 0));
    bool tagged = length >= UNICODE_TAG_LENGTH && psHasUnicodeTag(bytes.data(), length);
    if (!tagged) ConvertToAscii(reinterpret_cast<unsigned char*>(bytes.data()), length);
    if (local) {
      int got = 0;
      outUTF8toLocal(bytes.data(), length, out, outSize, &got);
    } else {
      std::snprintf(out, static_cast<size_t>(outSize), "%.*s", length, bytes.data());
    }
  };
  if (nodeText != nullptr) converted(node, nodeLength, 64, nodeText, false, 65);
  if (fsText != nullptr) converted(fileSpace, fsLength, 1024, fsText, true, 1025);
  // Path names get no EBCDIC conversion, just the change to the local code page.
  auto local = [](const char* in, int length, int cap, char* out, int outSize) {
    if (length < 0) length = 0;
    if (length > cap) length = cap;
    int got = 0;
    outUTF8toLocal(in != nullptr ? in : "", in != nullptr ? length : 0, out, outSize, &got);
  };
  if (hlText != nullptr) local(hl, hlLength, 1024, hlText, 1025);
  if (llText != nullptr) local(ll, llLength, 512, llText, 513);
  if (nameText != nullptr) {
    // Joins the texts formatted above, so it has to come after them. Without a buffer for hl there
    // is no name, even if ll was given.
    if (hlText == nullptr)
      nameText[0] = '\0';
    else
      std::snprintf(nameText, XI_INSERT_NAME_SIZE, "%s %s", hlText, llText != nullptr ? llText : "");
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The stored object header of a backup version
// ---------------------------------------------------------------------------

int CreateBackInsNormE(const unsigned char* rec, uint32_t fixed, const unsigned char* verb, const unsigned char* answer,
                       unsigned char** header, uint32_t* length) {
  *header = nullptr;
  *length = 0;
  // The caller passes null when the session answered with a plain XIInsertResp, which lacks the
  // leader id, the domain and the header length needed here.
  if (answer == nullptr) {
    OUT_DIAG("expected InsertResp2Verb is NULL\n");
    return XI_IMPORT_PROTOCOL;
  }
  // On success the buffer passes to the caller through `header`; on failure it is freed here and
  // `header` stays null.
  auto* h = static_cast<unsigned char*>(PK_ALLOC(kStoredHeaderSize));
  if (h == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "BackInsNormEnhanced", static_cast<int>(kStoredHeaderSize));
    return XI_IMPORT_NO_MEMORY;
  }
  std::memset(h, 0, kStoredHeaderSize);
  uint32_t used = 0;
  bool fits = true;
  auto put = [&](uint32_t at, const unsigned char* data, uint32_t n) {
    // One field that does not fit sets `fits` for good. The fields after it may still be placed,
    // but the test at the end refuses the header.
    if (kStoredHeaderFixed + used + n > kStoredHeaderSize) {
      fits = false;
      return;
    }
    SetTwo(h + at, used);
    SetTwo(h + at + 2, n);
    if (n > 0) std::memcpy(h + kStoredHeaderFixed + used, data, n);
    used += n;
  };
  // The fixed part of the XIBackup verb as XiProcessBackupDataRec builds it; the two numbers must
  // change together.
  uint32_t verbFixed = 91;
  // Copies a text out of the finished verb, so the header gets the file-space name used on this
  // server and not the exported one.
  auto verbField = [&](uint32_t pairAt, uint32_t at) {
    put(at, verb + verbFixed + GetTwo(verb + pairAt), GetTwo(verb + pairAt + 2));
  };
  // For texts that the verb does not carry. The pairs are not tested here: the caller must have
  // read them through a RecordView first.
  auto recField = [&](uint32_t pairAt, uint32_t at, bool convert) {
    uint32_t n = GetTwo(rec + pairAt + 2);
    const unsigned char* p = rec + fixed + GetTwo(rec + pairAt);
    if (!convert || n == 0) {
      put(at, p, n);
      return;
    }
    std::string bytes(reinterpret_cast<const char*>(p), n);
    if (!(n >= UNICODE_TAG_LENGTH && psHasUnicodeTag(bytes.data(), static_cast<int>(n))))
      ConvertToAscii(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n));
    put(at, reinterpret_cast<const unsigned char*>(bytes.data()), n);
  };
  h[2] = kBackInsNormEnhanced;
  h[3] = 0xA5;
  verbField(4, 5);
  recField(85, 9, true);
  // The domain name lies inside the answer or is not taken.
  uint32_t base = GetTwo(answer + 6), answerLength = GetTwo(answer);
  // The domain's offset counts from the start the answer names in bytes 6 and 7. If the name does
  // not lie inside the answer, its length becomes zero and an empty field is stored.
  uint32_t domainAt = base + GetTwo(answer + 45), domainLength = GetTwo(answer + 47);
  if (domainLength > kDomainMax) domainLength = kDomainMax;
  if (base < 51 || domainAt + domainLength > answerLength || answerLength > kBackupAnswerSize) domainLength = 0;
  put(13, answer + (domainLength > 0 ? domainAt : 0), domainLength);
  verbField(8, 17);
  h[21] = verb[12];
  verbField(13, 22);
  verbField(17, 26);
  verbField(21, 30);
  verbField(25, 34);
  verbField(29, 38);
  verbField(33, 42);
  // The size as it was sent to the session.
  std::memcpy(h + 46, verb + 37, 8);
  // The insertion date from the verb, so a shift by CopyDate shows here too.
  std::memcpy(h + 54, verb + 59, 7);
  // Bytes 89 and 90 exist from version 11 on. XiProcessBackupDataRec turns away headers of older
  // streams before it gets here.
  h[61] = rec[89];
  h[62] = rec[90];
  h[63] = verb[77];
  // The leader id comes from the answer, as the exported id belongs to the server the stream came
  // from.
  std::memcpy(h + 64, answer + 37, 8);
  h[73] = verb[90];
  recField(81, 74, false);
  // The session settled the length when it answered, and the header must have just that length.
  // With 200 bytes of text, 304 to 4434 are accepted; bytes beyond the fields stay zero from the
  // memset.
  uint32_t total = GetTwo(answer + 49);
  if (!fits || total > kStoredHeaderSize || total < kStoredHeaderFixed + used) {
    OUT_DIAG("Stored object header of %u bytes does not match its %u bytes of fields.~", static_cast<unsigned>(total),
             static_cast<unsigned>(kStoredHeaderFixed + used));
    PK_FREE(h);
    return XI_IMPORT_PROTOCOL;
  }
  SetTwo(h, total);
  *header = h;
  *length = total;
  return 0;
}

// ---------------------------------------------------------------------------
// Backup versions
// ---------------------------------------------------------------------------

int XiProcessBackupDataRec(void* endpoint, XiParms* r, unsigned char* rec, XiImportInfoRec* info) {
  const int version = r->version;
  // The fixed part grew with the versions; a byte at offset 67, 80 or 81 may be read only from
  // version 7, 9 or 11 on.
  const uint32_t fixed = version >= 11 ? 91 : version >= 9 ? 81 : version >= 7 ? 80 : 67;
  // Drops a header left from an earlier object before this record can return by any path.
  FreeStoredHeader(r);
  RecordView v(rec, fixed);
  if (!v.ok()) return BadRecord(XI_BackupRec, v);
  Text node = v.Field(4, 64, true), fileSpace = v.Field(8, 1024 + UNICODE_TAG_LENGTH, true);
  Text hl = v.Field(13, 0xFFFF, false), ll = v.Field(17, 0xFFFF, false);
  Text copyGroup = v.Field(21, 30, true), mgmtClass = v.Field(25, 30, true), owner = v.Field(29, 0xFFFF, true);
  Text objInfo = v.Field(33, 0xFFFF, false);
  Text hdrLast, hdrSecond;
  // These two pairs lie beyond the 81-byte fixed part of version 9, where Field would mark the
  // record bad.
  if (version >= 11) {
    hdrLast = v.Field(81, 0xFFFF, false);
    hdrSecond = v.Field(85, 0xFFFF, true);
  }
  // One test is enough for the fields above, because a failure in Field stays set.
  if (!v.ok()) return BadRecord(XI_BackupRec, v);
  const int expType = rec[12];
  const uint64_t size = Eight(rec + 37);
  const uint64_t exportId = Eight(rec + 45);
  // An active version has no date of becoming inactive.
  const bool active = Never(rec + 60);
  // Older records have no group fields, so they count as ungrouped with zeros.
  const int groupType = version >= 7 ? XiConvertFromExpGroupType(rec[67]) : 0;
  const uint64_t leaderId = version >= 7 ? Eight(rec + 68) : 0;
  uint32_t groupCount = version >= 7 ? GetFour(rec + 76) : 0;
  const uint8_t headerFlag = version >= 9 ? rec[80] : 0;

  char unknown[32];
  const char* typeText = ObjTypeText(expType, unknown, sizeof(unknown));
  // The stored header: one that the stream does not describe, or that would
  // not fit its buffer, makes the object one that cannot be imported.
  uint32_t headerEstimate = 0;
  if (headerFlag != 0) {
    // The fixed 104 bytes and the texts known so far: 500 bytes of text give 604.
    headerEstimate = kStoredHeaderFixed + static_cast<uint32_t>(node.length() + hl.length() + ll.length() +
                                                                copyGroup.length() + mgmtClass.length() +
                                                                owner.length() + objInfo.length() +
                                                                hdrLast.length() + hdrSecond.length());
    // The name under which the file space goes may be longer than the
    // exported one; the domain name comes from the answer.
    uint32_t worst = headerEstimate + 1024 + UNICODE_TAG_LENGTH + kDomainMax + 3;
    // The version is tested first because bytes 83 and 84 belong to the pair at 81. The worst case
    // is used so that a header too large is found out before the insert has been made.
    if (version < 11 || GetTwo(rec + 83) == 0 || worst > kStoredHeaderSize) {
      char versionText[XI_INSERT_SHORT_SIZE], typeName[XI_INSERT_SHORT_SIZE], msgText[OUT_MAX_MESSAGE + 1];
      char nodeText[65], fsText[1025], hlText[1025], llText[513];
      const unsigned char* base = rec + fixed;
      // Node and file space are passed as they stand in the record, since FormatInserts converts
      // them itself; the Text objects hold them converted already.
      FormatInserts(r, expType, kMsgBackupText, static_cast<int>(GetTwo(rec + 6)),
                    reinterpret_cast<const char*>(base + GetTwo(rec + 4)), static_cast<int>(GetTwo(rec + 10)),
                    reinterpret_cast<const char*>(base + GetTwo(rec + 8)), hl.length(), hl.c(), ll.length(), ll.c(),
                    versionText, typeName, msgText, nodeText, fsText, hlText, llText, nullptr);
      outMsgf(557, r->processName, versionText, msgText, typeName);
      outMsgf(569, nodeText, msgText, fsText, hlText, llText);
      // The object is left out but the import goes on.
      return SkipData(r);
    }
  }

  char insText[40];
  DateText(rec + 53, insText, sizeof(insText));
  TRACE(TR_XIDETAIL, "Import Reading BACKUP %s: Node: %s Filespace: %s Hl:%.*s Ll:%.*s %s Inserted: %s \n", typeText,
        node.c(), fileSpace.c(), hl.length(), hl.c(), ll.length(), ll.c(), active ? "ACTIVE " : "INACTIVE ",
        insText);
  const char* why = "SKIPPED (excluded by import filedata type)\n";
  bool selected = false;
  // 1 and 3 take backup versions whether active or not; 5 and 6 take the active ones and those an
  // active one may depend on. Other values leave `why` at its first text.
  switch (r->fileData) {
    case 1:
    case 3: selected = true; break;
    case 5:
    case 6:
      // Records before version 7 hold no group data to judge by, so they are let through. A
      // version of group type 2 is taken when its leader is another object.
      if (active || version < 7 || (groupType == 2 && leaderId != exportId)) {
        selected = true;
      } else if (expType == 35) {
        selected = true;
        // An inactive base is sent with a group count of 1, whatever the record says.
        groupCount = 1;
      }
      break;
    default: break;
  }
  // Replaces `why` when one of the common tests refuses the object.
  if (selected) selected = Selected(r, info, node, fileSpace, &why, true);
  if (!selected) {
    TRACE(TR_XIDETAIL, "%s", why);
    return SkipData(r);
  }

  const uint64_t countedBytes = v.length() + size;
  if (r->preview) return PreviewObject(r, &r->backups, &r->txnBackups, countedBytes);

  const Text fsHere = FileSpaceHere(info, node, fileSpace);
  // The record's own name was counted before; adding the one used here as well makes the estimate
  // larger rather than too small.
  if (headerFlag != 0) headerEstimate += static_cast<uint32_t>(fsHere.length());

  InsertVerb insert("XIBackup");
  unsigned char* verb = insert.p;
  if (verb == nullptr) return XI_IMPORT_NO_MEMORY;
  // CreateBackInsNormE reads this verb again with the same 91 bytes of fixed part.
  VerbBuilder b(verb, 91, XI_VERB_BUFFER_SIZE);
  bool fits = b.Put(4, node) && b.Put(8, fsHere) && b.Put(13, hl) && b.Put(17, ll) && b.Put(25, mgmtClass) &&
              b.Put(21, copyGroup) && b.Put(29, owner) && b.Put(33, objInfo);
  // Taken last, so the identifier follows the texts.
  unsigned char* txnField = fits ? b.TxnField(73) : nullptr;
  if (!fits || txnField == nullptr) return BadRecord(XI_BackupRec, v);
  verb[12] = static_cast<unsigned char>(XiConvertFromExpObjType(expType));
  SetFour(verb + 37, static_cast<uint32_t>(size >> 32));
  SetFour(verb + 41, static_cast<uint32_t>(size));
  SetFour(verb + 45, static_cast<uint32_t>(exportId >> 32));
  SetFour(verb + 49, static_cast<uint32_t>(exportId));
  // Zero when the object has no stored header, as the estimate was not computed.
  SetTwo(verb + 53, headerEstimate);
  CopyDate(verb + 59, rec + 53, r->datesRelative != 0, r->relativeOffset);
  // The inactive date of an active version goes through unchanged, as CopyDate does not move it.
  CopyDate(verb + 66, rec + 60, r->datesRelative != 0, r->relativeOffset);
  verb[77] = static_cast<unsigned char>(groupType);
  SetFour(verb + 78, static_cast<uint32_t>(leaderId >> 32));
  SetFour(verb + 82, static_cast<uint32_t>(leaderId));
  SetFour(verb + 86, groupCount);
  verb[90] = headerFlag;
  int rc = WriteTxnId(r, txnField);
  if (rc != 0) return rc;
  bool hasData = false;
  // Must come before the send, since it may set the size in the verb to zero.
  if ((rc = DataPresent(r, size, verb + 37, &hasData)) != 0) return rc;
  XiBuildVerbHeader(verb, b.Length(), kXIBackup);
  if ((rc = SendVerb(endpoint, verb, b.Length())) != 0) return rc;
  InsertAnswer a;
  unsigned char answer[kBackupAnswerSize + 1];
  // Either answer is accepted; the expected code is just what message 680 shows.
  rc = RecvInsertAnswer(endpoint, kBackupAnswerSize, true, headerFlag != 0 ? kXIInsertResp2 : kXIInsertResp, &a,
                        answer);
  if (rc != 0) return rc;
  if (InsertRefused(r, a, &r->skippedBackups, hasData, "SKIPPED (duplicate)\n", "SKIPPED (rc = %d)\n", &rc))
    return rc;
  // Without data there is nothing to store, and no stored header is built either.
  if (hasData) {
    DecideAggregation(r, a.nodeId, node.c());
    uint64_t exact = size;
    if (headerFlag != 0) {
      unsigned char* header = nullptr;
      uint32_t headerLength = 0;
      // Built after the insert because it needs the length, leader id and domain from the answer.
      rc = CreateBackInsNormE(rec, fixed, verb, a.code == kXIInsertResp2 ? answer : nullptr, &header, &headerLength);
      if (rc != 0) {
        // The data is passed over so the stream stands behind this object; if that fails, its
        // error is returned in place of the header's.
        int skipped = SkipData(r);
        return skipped != 0 ? skipped : rc;
      }
      // Ownership passes to `r`; StoreData frees the header after the store.
      r->savedHeader = header;
      r->savedHeaderSize = 0;
      r->savedBytes = static_cast<int32_t>(headerLength);
      r->expectedBytes = static_cast<int32_t>(headerLength);
      // The header is stored in front of the data as part of the same object: 10000 bytes with a
      // header of 500 make 10500.
      exact += headerLength;
    }
    // Aggregation is a setting of the node, which DecideAggregation has just settled.
    rc = StoreData(r, a, size, exact, BitfileFsId(a.fsId, XI_COPY_BACKUP), r->xiNoAggregate == 0);
    if (rc != 0) return rc;
  }
  AddCounts(r, &r->backups, &r->txnBackups, countedBytes, false);
  return 0;
}

// ---------------------------------------------------------------------------
// Archive copies
// ---------------------------------------------------------------------------

int XiProcessArchiveDataRec(void* endpoint, XiParms* r, unsigned char* rec, XiImportInfoRec* info) {
  const int version = r->version;
  // The 65th byte, rec[64], came with version 4.
  const uint32_t fixed = version >= 4 ? 65 : 64;
  RecordView v(rec, fixed);
  if (!v.ok()) return BadRecord(XI_ArchiveRec, v);
  Text node = v.Field(4, 64, true), fileSpace = v.Field(8, 1024 + UNICODE_TAG_LENGTH, true);
  Text hl = v.Field(13, 0xFFFF, false), ll = v.Field(17, 0xFFFF, false);
  Text copyGroup = v.Field(21, 30, true), mgmtClass = v.Field(25, 30, true), owner = v.Field(29, 0xFFFF, true);
  Text description = v.Field(33, 0xFFFF, false), objInfo = v.Field(37, 0xFFFF, false);
  // No field is used before this test has shown that the pairs lie inside the record.
  if (!v.ok()) return BadRecord(XI_ArchiveRec, v);
  const int expType = rec[12];
  const uint64_t size = Eight(rec + 41);

  // Codes from 30 to 35 are looked up; 32 has no name there and reads "UNKNOWN(32)".
  const char* typeText = expType >= 30 && expType <= 35 ? nullptr : "UNKNOWN: ";
  char unknown[32];
  if (typeText == nullptr) typeText = ObjTypeText(expType, unknown, sizeof(unknown));
  char dateText[40];
  DateText(rec + 57, dateText, sizeof(dateText));
  TRACE(TR_XIDETAIL, "Import Reading ARCHIVE %s: Node: %s Filespace: %s Hl:%.*s Ll:%.*s Inserted: %s \n", typeText,
        node.c(), fileSpace.c(), hl.length(), hl.c(), ll.length(), ll.c(), dateText);
  // Stays null as long as nothing speaks against the object; the tests below set it when they
  // refuse.
  const char* why = nullptr;
  switch (r->fileData) {
    case 1:
    case 2:
    case 6: break;
    case 3: why = "SKIPPED (importing backups)\n"; break;
    case 5: why = "SKIPPED (importing backup active)\n"; break;
    default: why = "SKIPPED (unknown filedata parm)\n"; break;
  }
  // The branch is empty because Selected has set `why`, and control goes on to the trace and the
  // skip. The import is reached only when both tests passed.
  if (why == nullptr && !Selected(r, info, node, fileSpace, &why, false)) {
  } else if (why == nullptr) {
    return ImportArchive(endpoint, r, rec, info, v, node, fileSpace, hl, ll, copyGroup, mgmtClass, owner, description,
                         objInfo, size);
  }
  TRACE(TR_XIDETAIL, "%s", why);
  return SkipData(r);
}

// ---------------------------------------------------------------------------
// Space-managed files
// ---------------------------------------------------------------------------

int XiProcessSpaceManageDataRec(void* endpoint, XiParms* r, unsigned char* rec, XiImportInfoRec* info) {
  // One fixed part for all versions, so r->version is not asked.
  RecordView v(rec, 51);
  if (!v.ok()) return BadRecord(XI_SMFileRec, v);
  Text node = v.Field(4, 64, true), fileSpace = v.Field(8, 1024 + UNICODE_TAG_LENGTH, true);
  Text extId = v.Field(12, 0xFFFF, false), mgmtClass = v.Field(16, 30, true), objInfo = v.Field(20, 0xFFFF, false);
  Text fileName = v.Field(47, 0xFFFF, false);
  if (!v.ok()) return BadRecord(XI_SMFileRec, v);
  const uint64_t size = Eight(rec + 24);
  bool selected = r->fileData == 1 || r->fileData == 4 || r->fileData == 6;
  const char* why = nullptr;
  // Checked before the query below, so objects that are not wanted cost no exchange with the
  // session.
  if (!selected || !Selected(r, info, node, fileSpace, &why, false)) return SkipData(r);

  // Is the file here already?
  unsigned char query[25 + 0xFFFF + 1];
  // The fixed part is cleared; the variable area is overwritten with the identifier, and only the
  // bytes in use are sent.
  std::memset(query, 0, 25);
  SetTwo(query + 4, 0);
  SetTwo(query + 6, static_cast<uint32_t>(extId.length()));
  if (extId.length() > 0) std::memcpy(query + 25, extId.bytes.data(), extId.bytes.size());
  uint32_t queryLength = 25 + static_cast<uint32_t>(extId.length());
  // The length of a verb is held in two bytes: an identifier of 65510 bytes just fits with the 25
  // fixed ones.
  if (queryLength > 0xFFFF) return BadRecord(XI_SMFileRec, v);
  XiBuildVerbHeader(query, queryLength, kMigrQryItem);
  int rc = SendVerb(endpoint, query, queryLength);
  if (rc != 0) return rc;
  int vote = 0, reason = 0;
  if ((rc = XiGetEndTxn(endpoint, &vote, &reason)) != 0) return rc;
  // Vote 1 means that the file was found, so the copy in the stream is left out. This holds with
  // and without merging.
  if (vote == 1) {
    Text shown = fileName;
    outMsgf(596, std::string(shown.bytes).c_str(), node.c(), fileSpace.c());
    Bump(r, &r->skippedSpaceManaged);
    return SkipData(r);
  }
  // Reason 2 says that the file was not found, which is what an import needs. Other reasons end
  // it.
  if (reason != 2) {
    outMsgf(690, r->processName, reason);
    return XI_IMPORT_INVALID;
  }
  const uint64_t countedBytes = v.length() + size;
  // Placed after the query, so a preview counts files that are here already as skipped, like a
  // real import.
  if (r->preview) return PreviewObject(r, &r->spaceManaged, &r->txnSpaceManaged, countedBytes);
  const Text fsHere = FileSpaceHere(info, node, fileSpace);
  InsertVerb insert("XISpaceMg");
  unsigned char* verb = insert.p;
  if (verb == nullptr) return XI_IMPORT_NO_MEMORY;
  VerbBuilder b(verb, 61, XI_VERB_BUFFER_SIZE);
  bool fits = b.Put(4, node) && b.Put(8, fsHere) && b.Put(12, extId) && b.Put(16, mgmtClass) && b.Put(20, objInfo) &&
              b.Put(53, fileName);
  unsigned char* txnField = fits ? b.TxnField(57) : nullptr;
  if (!fits || txnField == nullptr) return BadRecord(XI_SMFileRec, v);
  SetFour(verb + 24, static_cast<uint32_t>(size >> 32));
  SetFour(verb + 28, static_cast<uint32_t>(size));
  // Copied as it stands; the shift for relative dates is not applied to this field.
  std::memcpy(verb + 46, rec + 40, 7);
  if ((rc = WriteTxnId(r, txnField)) != 0) return rc;
  bool hasData = false;
  if ((rc = DataPresent(r, size, verb + 24, &hasData)) != 0) return rc;
  XiBuildVerbHeader(verb, b.Length(), kXISpaceMg);
  if ((rc = SendVerb(endpoint, verb, b.Length())) != 0) return rc;
  InsertAnswer a;
  unsigned char answer[kBackupAnswerSize + 1];
  if ((rc = RecvInsertAnswer(endpoint, kArchiveAnswerSize, false, kXIInsertResp, &a, answer)) != 0) return rc;
  // Files known here were sorted out by the query, so a duplicate at this point counts as an error
  // even under merge. InsertRefused is therefore not used.
  if (a.result == XI_TXN_SKIPPED || a.result == XI_TXN_DUPLICATE) {
    Bump(r, &r->errors);
    return hasData ? SkipData(r) : 0;
  }
  if (a.result != 0) {
    outMsgf(690, r->processName, a.result);
    return XI_IMPORT_INVALID;
  }
  // Space-managed files are stored without aggregation, so DecideAggregation is not asked.
  if (hasData && (rc = StoreData(r, a, size, size, BitfileFsId(a.fsId, XI_COPY_SPACEMG), false)) != 0) return rc;
  // Reached for files without data too: the inventory row was made, so the file counts as
  // imported.
  AddCounts(r, &r->spaceManaged, &r->txnSpaceManaged, countedBytes, false);
  return 0;
}
