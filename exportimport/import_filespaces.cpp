// The readers of file-space and access-rule records of an export stream.
// A file space is created (or, when the file spaces are merged, updated)
// on this server with one XIFSImportEnhanced verb; one that exists already
// and is not to be merged gets a new name (a counter in place of its last
// characters), which the object records that follow are redirected to. An
// access rule goes as one XIAuth verb inside the import's open transaction.
//
// Every text pair is checked against the record before it is read; a
// record with a pair outside it ends the import as invalid stream data.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "exportimport/ex.h"
#include "exportimport/ex_admsess.h"
#include "exportimport/ex_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"

namespace {

// An outgoing code goes to XiBuildVerbHeader, while a received one is compared with byte 2 of the
// answer.
constexpr int kEndTxn = 19, kXIAuth = 115, kXIFSImportEnhanced = 124, kFSQry = 179, kFSQryRespEnhanced = 181;
// QueryFileSpace receives into a stack buffer of this size and passes the same figure to
// XiRecvVerb as the limit.
constexpr uint32_t kFsQryAnswerSize = 1644;
constexpr uint32_t kTxnIdLength = 12;
// Bytes of a name without its Unicode tag. The readers add UNICODE_TAG_LENGTH to the cap, so a
// tagged name of full length keeps its tag.
constexpr uint32_t kFsNameMax = 1024;
// The longest counter of a new name (five digits).
constexpr int kMaxCounter = 99999;

// The bytes include the Unicode tag if there is one, so length() counts it too. NewName has to
// take the tag off before it counts characters to replace.
struct Text {
  std::string bytes;
  bool tagged = false;
  int length() const { return static_cast<int>(bytes.size()); }
  const char* c() const { return bytes.c_str(); }
};

// A text of the record at `pairAt`, at most `cap` bytes used; false when the
// pair lies outside the fixed part or its text past the record.
bool Field(const unsigned char* rec, uint32_t fixed, uint32_t pairAt, uint32_t cap, bool convert, Text* t) {
  uint32_t length = GetTwo(rec);
  t->bytes.clear();
  t->tagged = false;
  // The four bytes of the pair must lie in the fixed part before they are read.
  if (pairAt + 4 > fixed || length < fixed) return false;
  uint32_t offset = GetTwo(rec + pairAt), n = GetTwo(rec + pairAt + 2);
  // An empty text is valid whatever its offset says, so the offset is not tested.
  if (n == 0) return true;
  // Offsets count from the end of the fixed part. With fixed 40, offset 10 and n 5 the record must
  // be at least 55 bytes long.
  if (static_cast<uint64_t>(fixed) + offset + n > length) return false;
  // The cap comes after the range test: a long text inside the record is shortened, not refused.
  if (n > cap) n = cap;
  t->bytes.assign(reinterpret_cast<const char*>(rec + fixed + offset), n);
  t->tagged = n >= UNICODE_TAG_LENGTH && psHasUnicodeTag(t->bytes.data(), static_cast<int>(n));
  // Tagged text is Unicode already, and an EBCDIC conversion would destroy it. The conversion
  // works in place and keeps the length.
  if (convert && !t->tagged) ConvertToAscii(reinterpret_cast<unsigned char*>(t->bytes.data()), static_cast<int>(n));
  return true;
}

int BadRecord(int type, const unsigned char* rec) {
  outMsgf(693, XiRecordName(type), static_cast<int>(GetTwo(rec)), "a text pair lies outside the record");
  return XI_IMPORT_INVALID;
}

// Places texts behind each other in a verb's variable area.
class VerbBuilder {
 public:
  // The buffer stays the caller's. Only the fixed part is cleared, so fixed fields must be set
  // after construction, and those left unset go out as zero.
  VerbBuilder(unsigned char* buffer, uint32_t fixed, uint32_t room) : b_(buffer), fixed_(fixed), room_(room) {
    std::memset(b_, 0, fixed_);
  }
  // The pair at pairAt gets the offset within the variable area and the length. With a first text
  // of 5 bytes its pair is (0, 5) and the next text starts at offset 5. When the text does not
  // fit, nothing is written and false is returned.
  bool Put(uint32_t pairAt, const std::string& text) {
    uint32_t n = static_cast<uint32_t>(text.size());
    if (fixed_ + used_ + n > room_) return false;
    SetTwo(b_ + pairAt, used_);
    SetTwo(b_ + pairAt + 2, n);
    if (n > 0) std::memcpy(b_ + fixed_ + used_, text.data(), n);
    used_ += n;
    return true;
  }
  uint32_t Length() const { return fixed_ + used_; }

 private:
  unsigned char* b_;
  uint32_t fixed_;
  uint32_t room_;
  uint32_t used_ = 0;
};

// Patterns end with a null pointer. A null list matches nothing here, so Selected tests for null
// first, where it means no restriction.
bool InList(char** patterns, const Text& name) {
  for (int i = 0; patterns != nullptr && patterns[i] != nullptr; ++i)
    if (Match(name.c(), name.length(), patterns[i], static_cast<int>(std::strlen(patterns[i])))) return true;
  return false;
}

void TraceHex(const char* lead, const std::string& bytes) {
  // Leaving early saves building the text when the trace class is off.
  if (!TR_ENABLED(TR_XI)) return;
  std::string text = lead;
  // Two digits, a blank and the closing zero: byte 0x41 becomes "41 ".
  char hex[4];
  for (unsigned char c : bytes) {
    std::snprintf(hex, sizeof(hex), "%02X ", c);
    text += hex;
  }
  TRACE(TR_XI, "%s]\n", text.c_str());
}

// The node and file-space tests common to both readers.
bool Selected(XiParms* r, XiImportInfoRec* info, const Text& node, const Text& fileSpace, bool traceFs) {
  // A null domain or node list lets the record pass. The file-space test below works the other way
  // round: XiFileSpaceSelected answers 0 when the list it needs is null.
  if (r->domainPatterns != nullptr && !XiIsAssignedToDomain(info, node.c())) return false;
  if (r->nodePatterns != nullptr && !InList(r->nodePatterns, node)) return false;
  if (XiFileSpaceSelected(r, fileSpace.c(), fileSpace.length())) return true;
  if (traceFs) {
    if (fileSpace.tagged) {
      TRACE(TR_XI, "Unicode FS Data Rec did not match any Unicode parm list entries\n");
      TraceHex("Unicode FileSpace Name Data: [", fileSpace.bytes);
    } else {
      TRACE(TR_XI, "FS Data Rec did not match any parm list entries\n");
      TRACE(TR_XI, "FileSpace Name : %s\n", fileSpace.c());
    }
  }
  return false;
}

// Counts the decimal digits of a counter from 1 to kMaxCounter, for example 2 for 42. NewName cuts
// that many bytes from the name, so a larger kMaxCounter needs a further case here.
int Digits(int counter) {
  return counter < 10 ? 1 : counter < 100 ? 2 : counter < 1000 ? 3 : counter < 10000 ? 4 : 5;
}

// The candidate name for `counter` when the record's name exists already.
std::string NewName(const Text& name, int counter) {
  const int d = Digits(counter);
  const int t = name.tagged ? UNICODE_TAG_LENGTH : 0;
  // The bytes of the name ahead of its tag, the part that may be replaced.
  const int before = name.length() - t;
  char digits[8];
  std::snprintf(digits, sizeof(digits), "%d", counter);
  if (name.tagged) {
    std::string tag = name.bytes.substr(static_cast<size_t>(before));
    // With 10 bytes before the tag and counter 42, the first 8 bytes stay, then come "42" and the
    // tag.
    if (before > d) {
      // The digits (the same bytes in UTF-8) take the place of the last
      // bytes before the tag: the name keeps its length and its tag.
      char utf8[14];
      int got = 0;
      // The caller's arithmetic relies on exactly d bytes, so a failed conversion or one of
      // another length falls back to the local digits.
      if (psConvertStr(digits, d, PS_CP_LOCAL, utf8, sizeof(utf8), &got, PS_CP_UTF8) != PS_OK || got != d)
        std::memcpy(utf8, digits, static_cast<size_t>(d));
      std::string candidate = name.bytes.substr(0, static_cast<size_t>(before - d));
      candidate.append(utf8, static_cast<size_t>(d));
      return candidate + tag;
    }
    // Too short to hold the digits: its first byte, the digits, the tag.
    return name.bytes.substr(0, before > 0 ? 1 : 0) + digits + tag;
  }
  // "/home" becomes "/hom7" for counter 7 and "/ho12" for counter 12. A name no longer than the
  // digits keeps its first byte, so "ab" with 12 gives "a12".
  std::string cut = d < name.length() ? name.bytes.substr(0, static_cast<size_t>(name.length() - d))
                                       : name.bytes.substr(0, name.length() > 0 ? 1 : 0);
  return cut + digits;
}

}  // namespace

// Gives NewName's rule to callers outside this file. Returns the length of the new name without
// the closing zero, or -1 with `out` untouched when it does not fit.
int XiNewFsName(const char* name, int length, int counter, char* out, int outSize) {
  Text t;
  t.bytes.assign(name, static_cast<size_t>(length < 0 ? 0 : length));
  t.tagged = length >= UNICODE_TAG_LENGTH && psHasUnicodeTag(name, length);
  std::string candidate = NewName(t, counter);
  // The closing zero needs a byte as well: a candidate of 10 bytes needs outSize 11 or more.
  if (outSize <= 0 || candidate.size() >= static_cast<size_t>(outSize)) return -1;
  std::memcpy(out, candidate.data(), candidate.size());
  out[candidate.size()] = '\0';
  return static_cast<int>(candidate.size());
}

namespace {

// For messages only; verbs and comparisons keep using the unconverted bytes.
std::string Display(const std::string& name) {
  char shown[1033 + 1];
  int got = 0;
  outUTF8toLocal(name.data(), static_cast<int>(name.size()), shown, sizeof(shown), &got);
  return shown;
}

}  // namespace

// Asks whether the node has this file space: 0 when it exists, -11 when it does not, otherwise an
// import error code. The loop in XiProcessFileSpaceDefRec takes -11 as the sign that a name is
// free.
int QueryFileSpace(void* endpoint, const char* node, int nodeLength, const char* fileSpace, int fsLength,
                   XiParms* r) {
  std::string verb(12, '\0');
  auto* v = reinterpret_cast<unsigned char*>(verb.data());
  SetTwo(v + 4, 0);
  SetTwo(v + 6, static_cast<uint32_t>(nodeLength));
  // The file-space name follows the node name, so its offset is the node's length.
  SetTwo(v + 8, static_cast<uint32_t>(nodeLength));
  SetTwo(v + 10, static_cast<uint32_t>(fsLength));
  verb.append(node, static_cast<size_t>(nodeLength));
  verb.append(fileSpace, static_cast<size_t>(fsLength));
  // The appends may have moved the string's storage, so the pointer is fetched again before the
  // header is written.
  v = reinterpret_cast<unsigned char*>(verb.data());
  XiBuildVerbHeader(v, static_cast<uint32_t>(verb.size()), kFSQry);
  if (xiSend(endpoint, v, static_cast<int32_t>(verb.size())) != 0 || xiFlush(endpoint) != 0) {
    outMsgf(678, kFSQry);
    return XI_IMPORT_COMM_FAILED;
  }
  unsigned char answer[kFsQryAnswerSize];
  int rc = XiRecvVerb(endpoint, answer, sizeof(answer));
  if (rc != 0) return rc;
  // Bytes 4 and 5, the vote and the reason, are read from an EndTxn, hence the minimum length of
  // 6.
  if (answer[2] == kEndTxn && GetTwo(answer) >= 6) {
    // Reason 2 is the ordinary answer for a name that was not found, so it goes back without a
    // message.
    if (answer[5] == 2) return -11;
    outMsgf(690, r->processName, static_cast<int>(answer[5]));
    return XI_IMPORT_INVALID;
  }
  if (answer[2] != kFSQryRespEnhanced) {
    outMsgf(680, __FILE__, __LINE__, static_cast<int>(answer[2]), kFSQryRespEnhanced);
    return XI_IMPORT_PROTOCOL;
  }
  // Further answers (names that matched as patterns) come before the
  // EndTxn that ends the query.
  for (;;) {
    // The answers must be read up to the EndTxn; one left behind would be taken for the answer to
    // the next verb on this endpoint.
    if ((rc = XiRecvVerb(endpoint, answer, sizeof(answer))) != 0) return rc;
    if (answer[2] == kFSQryRespEnhanced) continue;
    if (answer[2] != kEndTxn || GetTwo(answer) < 6) {
      outMsgf(680, __FILE__, __LINE__, static_cast<int>(answer[2]), kEndTxn);
      return XI_IMPORT_PROTOCOL;
    }
    if (answer[4] == 1) return 0;
    outMsgf(690, r->processName, static_cast<int>(answer[5]));
    return XI_IMPORT_INVALID;
  }
}

int XiProcessFileSpaceDefRec(void* endpoint, XiParms* r, unsigned char* rec, XiImportInfoRec* info) {
  // From version 8 on the fixed part has one more byte, rec[39].
  const uint32_t fixed = r->version >= 8 ? 40 : 39;
  Text node, fileSpace, type, fsInfo;
  if (GetTwo(rec) < fixed || !Field(rec, fixed, 4, 64, true, &node) ||
      !Field(rec, fixed, 8, kFsNameMax + UNICODE_TAG_LENGTH, true, &fileSpace) ||
      !Field(rec, fixed, 12, 64, true, &type) || !Field(rec, fixed, 16, 255, false, &fsInfo))
    return BadRecord(XI_FileSpaceRec, rec);
  if (!Selected(r, info, node, fileSpace, true)) return 0;

  // Starts as the exported name, which is also the name sent when file spaces are merged, since no
  // query is made then.
  std::string candidate = fileSpace.bytes;
  if (!r->mergeFileSpaces) {
    // The first pass asks for the exported name itself; later passes ask for the names made from
    // counters 1, 2 and so on.
    for (int counter = 1;; ++counter) {
      int rc = QueryFileSpace(endpoint, node.c(), node.length(), candidate.data(), static_cast<int>(candidate.size()),
                              r);
      if (rc == -11) break;
      if (rc != 0) return rc;
      // Tested after the query, so the name for 99999 is still tried before the import gives up.
      if (counter > kMaxCounter) {
        outMsgf(787, r->processName, Display(fileSpace.bytes).c_str(), node.c(), 0);
        return XI_IMPORT_INVALID;
      }
      // Built from the exported name, not from the last candidate, so digits do not pile up.
      candidate = NewName(fileSpace, counter);
      if (fileSpace.tagged) {
        TRACE(TR_XI, "Generate New Unicode FS Name:\n");
        TraceHex(" Original FileSpace Name: [", fileSpace.bytes);
        TraceHex(" New FileSpace Name: [", candidate);
      }
    }
  }
  outMsgf(636, r->processName, Display(fileSpace.bytes).c_str(), node.c(), Display(candidate).c_str());
  // A preview has made its queries and shown the name by now, but records no new name and sends no
  // import verb.
  if (!r->preview) {
    // The new name is noted before the verb goes out; rules and objects that follow find it
    // through XiResolveNewFsName.
    if (candidate != fileSpace.bytes && XiAddNewFsName(info, node.c(), fileSpace.c(), candidate.c_str()) != 0)
      return XI_IMPORT_NO_MEMORY;
    // The fixed part plus the cap of each text read above. Raising a cap in a Field call needs the
    // same raise here.
    unsigned char verb[57 + 64 + kFsNameMax + UNICODE_TAG_LENGTH + 64 + 255];
    VerbBuilder b(verb, 57, sizeof(verb));
    if (!b.Put(5, node.bytes) || !b.Put(9, candidate) || !b.Put(13, type.bytes) || !b.Put(17, fsInfo.bytes))
      return BadRecord(XI_FileSpaceRec, rec);
    // The verb's fixed fields sit one byte further on than the record's: 20 goes to 21, 21 to 22,
    // 23 to 24, 31 to 32 and 39 to 40.
    verb[21] = rec[20];
    std::memcpy(verb + 22, rec + 21, 2);
    std::memcpy(verb + 24, rec + 23, 8);
    std::memcpy(verb + 32, rec + 31, 8);
    // Before version 8, byte 39 belongs to the variable area, so zero is sent.
    verb[40] = r->version >= 8 ? rec[39] : 0;
    XiBuildVerbHeader(verb, b.Length(), kXIFSImportEnhanced);
    if (xiSend(endpoint, verb, static_cast<int32_t>(b.Length())) != 0 || xiFlush(endpoint) != 0) {
      outMsgf(678, kXIFSImportEnhanced);
      return XI_IMPORT_COMM_FAILED;
    }
    int vote = 0, reason = 0;
    int rc = XiGetEndTxn(endpoint, &vote, &reason);
    if (rc != 0) return rc;
    if (vote != 1) {
      outMsgf(787, r->processName, Display(candidate).c_str(), node.c(), reason);
      return XI_IMPORT_INVALID;
    }
  }
  // The counters are shared, so they change under the mutex. A preview is counted here as well.
  pkAcquireMutex(&r->mutex);
  r->fileSpaces++;
  r->bytes += GetTwo(rec);
  pkReleaseMutex(&r->mutex);
  return 0;
}

int XiProcessAuthorizationRec(void* endpoint, XiParms* r, unsigned char* rec, XiImportInfoRec* info) {
  const uint32_t ruleFixed = 33;  // the access-rule record's fixed part
  // Read ahead of the record check further down, so it makes its own length test; -1 stands for a
  // record too short to hold the type.
  const int ruleType = GetTwo(rec) > 12 ? rec[12] : -1;
  // The kind of rule by the file data selected: 11 backup, 10 archive, 1
  // both; 0 not selected.
  int kind = 0;
  bool unknownType = false;
  switch (r->fileData) {
    case 1:
    case 6:
      // With these selections a type other than 0, 1 and 2 is imported as both and reported later
      // by message 792.
      kind = ruleType == 0 ? 1 : ruleType == 2 ? 10 : 11;
      unknownType = ruleType != 0 && ruleType != 1 && ruleType != 2;
      break;
    case 2: kind = ruleType == 0 || ruleType == 2 ? 10 : 0; break;
    case 3:
    case 5: kind = ruleType == 0 || ruleType == 1 ? 11 : 0; break;
    default: break;
  }
  Text node, owner, hl, ll, fileSpace, nodePattern, userPattern;
  // A malformed record ends the import even if its rule would not have been selected.
  if (GetTwo(rec) < ruleFixed || !Field(rec, ruleFixed, 4, 64, true, &node) ||
      !Field(rec, ruleFixed, 8, 64, true, &owner) ||
      !Field(rec, ruleFixed, 13, 0xFFFF, false, &hl) || !Field(rec, ruleFixed, 17, 0xFFFF, false, &ll) ||
      !Field(rec, ruleFixed, 21, kFsNameMax + UNICODE_TAG_LENGTH, true, &fileSpace) ||
      !Field(rec, ruleFixed, 25, 64, false, &nodePattern) || !Field(rec, ruleFixed, 29, 64, false, &userPattern))
    return BadRecord(XI_FSAuthRec, rec);
  if (kind == 0 || !Selected(r, info, node, fileSpace, false)) return 0;
  if (unknownType) outMsgf(792, r->processName, node.c(), Display(fileSpace.bytes).c_str());
  // A preview counts into `bytes`; a real import counts into `txnBytes` at the end, as its
  // transaction is still open.
  if (r->preview) {
    pkAcquireMutex(&r->mutex);
    r->bytes += GetTwo(rec);
    pkReleaseMutex(&r->mutex);
    return 0;
  }
  // These four texts were read without the EBCDIC conversion because they hold patterns, which
  // have converters of their own. Both work in place on the copies, not on the record.
  XiConvertImpWildCardText(reinterpret_cast<unsigned char*>(hl.bytes.data()), hl.length());
  XiConvertImpWildCardText(reinterpret_cast<unsigned char*>(ll.bytes.data()), ll.length());
  XiDecodeMatchingChars(reinterpret_cast<unsigned char*>(nodePattern.bytes.data()), nodePattern.length());
  XiDecodeMatchingChars(reinterpret_cast<unsigned char*>(userPattern.bytes.data()), userPattern.length());
  char newFs[kFsNameMax + UNICODE_TAG_LENGTH + 1];
  // Yields the name the file space was given on this server, so the rule follows a renamed file
  // space.
  XiResolveNewFsName(info, node.c(), fileSpace.c(), newFs, sizeof(newFs));

  std::string verb(37, '\0');
  // Room for the fixed part and the texts with some to spare. The surplus is not sent, as
  // b.Length() gives the length. The pointer is taken after the resize, which may move the
  // storage.
  verb.resize(37 + 6 * 4 + node.bytes.size() + owner.bytes.size() + hl.bytes.size() + ll.bytes.size() +
              std::strlen(newFs) + nodePattern.bytes.size() + userPattern.bytes.size() + kTxnIdLength);
  auto* v = reinterpret_cast<unsigned char*>(verb.data());
  VerbBuilder b(v, 37, static_cast<uint32_t>(verb.size()));
  std::string txnId(kTxnIdLength, '\0');
  if (r->txn == nullptr ||
      tmNormalizeTxnId(r->txn, reinterpret_cast<unsigned char*>(txnId.data()), kTxnIdLength) != TM_OK) {
    outMsgf(789, r->processName);
    return XI_IMPORT_INVALID;
  }
  // The last test keeps the verb within its two-byte length field: hl and ll alone can each be
  // close to 64 KB.
  if (!b.Put(4, node.bytes) || !b.Put(8, owner.bytes) || !b.Put(13, hl.bytes) || !b.Put(17, ll.bytes) ||
      !b.Put(21, newFs) || !b.Put(25, nodePattern.bytes) || !b.Put(29, userPattern.bytes) || !b.Put(33, txnId) ||
      b.Length() > 0xFFFF)
    return BadRecord(XI_FSAuthRec, rec);
  // Set after the VerbBuilder was made, since its constructor clears the fixed part.
  v[12] = static_cast<unsigned char>(kind);
  XiBuildVerbHeader(v, b.Length(), kXIAuth);
  // No answer is read for this verb; it belongs to the open transaction.
  if (xiSend(endpoint, v, static_cast<int32_t>(b.Length())) != 0 || xiFlush(endpoint) != 0) {
    outMsgf(678, kXIAuth);
    return XI_IMPORT_COMM_FAILED;
  }
  pkAcquireMutex(&r->mutex);
  r->txnBytes += GetTwo(rec);
  pkReleaseMutex(&r->mutex);
  return 0;
}
