// The test-side writer of export streams (see export_stream_writer.h).
#include "tests/support/export_stream_writer.h"

#include <algorithm>

namespace exstream {

// The array has no terminating zero, so it must be used with its length of 8, as StreamName does;
// read as a C string it would run past its end.
const char kUnicodeTag[8] = {'\x01', '\xFF', '\xFE', '\x11', '\xFF', '\xFF', '\xFF', '\xFE'};

namespace {

// EBCDIC codes of the printable ASCII characters 0x20 to 0x7E.
constexpr uint8_t kPrintable[95] = {
    0x40, 0x5A, 0x7F, 0x7B, 0x5B, 0x6C, 0x50, 0x7D, 0x4D, 0x5D, 0x5C, 0x4E, 0x6B, 0x60, 0x4B, 0x61,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x7A, 0x5E, 0x4C, 0x7E, 0x6E, 0x6F,
    0x7C, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6,
    0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xAD, 0xE0, 0xBD, 0x5F, 0x6D,
    0x79, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xC0, 0x4F, 0xD0, 0xA1};

}  // namespace

// The version steps must match the fields the record builders write. For kBackup, version 6 gives
// 67, versions 7 and 8 give 80 (1 + 8 + 4 more), 9 and 10 give 81, and 11 gives 91. An unlisted
// type gives 0.
size_t FixedPart(uint8_t type, int version) {
  switch (type) {
    case kHeader: return 18;
    case kTrailer: return 4;
    case kNode: return version >= 9 ? 56 : version == 8 ? 54 : version >= 5 ? 52 : version == 4 ? 48 : 36;
    case kAdmin: return version >= 5 ? 22 : 18;
    case kSysAuth:
    case kOperAuth:
    case kAnalystAuth: return 8;
    case kPolicyAuth:
    case kStorageAuth:
    case kClientAccessAuth:
    case kClientOwnerAuth: return 12;
    case kDomain: return 16;
    case kPolicySet: return 17;
    case kClientSched: return 64;
    case kSchedAssoc: return 16;
    case kMgmtClass: return 22;
    case kCopyGroup: return 43;
    case kMgmtClassSM: return 32;
    case kAdminSched: return 54;
    case kOptSet: return 12;
    case kOptSetDef: return 24;
    case kFileSpace: return version >= 8 ? 40 : 39;
    case kFSAuth: return 33;
    case kArchive: return version >= 4 ? 65 : 64;
    case kBackup: return version >= 11 ? 91 : version >= 9 ? 81 : version >= 7 ? 80 : 67;
    case kSMFile: return 51;
    case kData: return 4;
    default: return 0;
  }
}

// At least four bytes are held, because the type goes to byte 2 and Build fills bytes 0, 1 and 3.
// fixed_ keeps the size as given, since Text counts its offsets from there.
Record::Record(uint8_t type, size_t fixedPart) : bytes_(std::max<size_t>(fixedPart, 4), 0), fixed_(fixedPart) {
  bytes_[2] = type;
}

// A write past the end grows the record with zero bytes in between. It does not move fixed_, and
// once texts are appended, a write beyond the fixed part lands on them.
Record& Record::U8(size_t at, uint8_t value) {
  if (bytes_.size() < at + 1) bytes_.resize(at + 1);
  bytes_[at] = value;
  return *this;
}

// Numbers are stored high byte first: 0x1234 becomes 0x12, 0x34. U32 and U64 build on this, so
// they keep the same order.
Record& Record::U16(size_t at, uint16_t value) {
  U8(at, static_cast<uint8_t>(value >> 8));
  return U8(at + 1, static_cast<uint8_t>(value));
}

Record& Record::U32(size_t at, uint32_t value) {
  U16(at, static_cast<uint16_t>(value >> 16));
  return U16(at + 2, static_cast<uint16_t>(value));
}

Record& Record::U64(size_t at, uint64_t value) {
  U32(at, static_cast<uint32_t>(value >> 32));
  return U32(at + 4, static_cast<uint32_t>(value));
}

// Writes in place and unconverted, growing the record when needed; unlike Text, it records no
// offset or length.
Record& Record::Raw(size_t at, const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); i++) U8(at + i, static_cast<uint8_t>(bytes[i]));
  return *this;
}

Record& Record::Date(size_t at, uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
                     uint8_t second) {
  U16(at, year);
  U8(at + 2, month);
  U8(at + 3, day);
  U8(at + 4, hour);
  U8(at + 5, minute);
  return U8(at + 6, second);
}

// The offset is taken before the bytes are appended and is relative to the end of the fixed part.
// With 18 fixed bytes, a first text of 5 bytes gets offset 0 and length 5, and the next one offset
// 5. An empty text gets 0 and 0 wherever it comes in the order.
Record& Record::Text(size_t pairAt, const std::string& text) {
  size_t offset = bytes_.size() - fixed_;
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  return Pair(pairAt, static_cast<uint16_t>(text.empty() ? 0 : offset), static_cast<uint16_t>(text.size()));
}

// Sets only the four descriptor bytes and checks nothing against the record's contents, so a pair
// may describe bytes that are not there.
Record& Record::Pair(size_t pairAt, uint16_t offset, uint16_t length) {
  U16(pairAt, offset);
  return U16(pairAt + 2, length);
}

// The filling goes after whatever is already appended, so it counts in the record length and
// shifts the offsets of later texts.
Record& Record::Pad(size_t count, uint8_t fill) {
  bytes_.insert(bytes_.end(), count, fill);
  return *this;
}

Record& Record::Magic(uint8_t magic) {
  magic_ = magic;
  return *this;
}

Record& Record::LengthField(uint16_t length) {
  lengthOverride_ = length;
  return *this;
}

// Works on a copy, so one Record can be built repeatedly or changed in between. The length covers
// the whole record, its first four bytes included: 18 fixed bytes and a 5-byte name give 23. A
// negative lengthOverride_ means none, so 0 can be forced too. Earlier writes to bytes 0, 1 and 3
// are replaced here.
Bytes Record::Build() const {
  Bytes out = bytes_;
  uint16_t length = lengthOverride_ >= 0 ? static_cast<uint16_t>(lengthOverride_) : static_cast<uint16_t>(out.size());
  out[0] = static_cast<uint8_t>(length >> 8);
  out[1] = static_cast<uint8_t>(length);
  out[3] = static_cast<uint8_t>(magic_);
  return out;
}

Record HeaderRecord(int version, uint8_t kind, const std::string& serverName, uint16_t year, uint8_t month,
                    uint8_t day, uint8_t hour, uint8_t minute, uint8_t second) {
  Record r(kHeader, 18);
  r.U16(4, year).U8(6, month).U8(7, day).U8(8, hour).U8(9, minute).U8(10, second);
  r.U16(11, static_cast<uint16_t>(version)).U8(13, kind);
  r.Text(14, Ebcdic(serverName));
  return r;
}

Record TrailerRecord(size_t extra) {
  Record r(kTrailer, 4);
  r.Pad(extra);
  return r;
}

Record DataRecord(const std::string& data) {
  Record r(kData, 4);
  r.Raw(4, data);
  return r;
}

Stream& Stream::Add(const Record& record) { return Add(record.Build()); }

Stream& Stream::Add(const Bytes& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

// Empty data adds no record. Otherwise each record but the last carries exactly kMaxDataBytes, so
// twice that plus one byte makes three records.
Stream& Stream::AddData(const std::string& data) {
  for (size_t at = 0; at < data.size(); at += kMaxDataBytes)
    Add(DataRecord(data.substr(at, std::min(kMaxDataBytes, data.size() - at))));
  return *this;
}

// Cuts bytes, not records: the last record may stay partly, with its length field still giving the
// full size. A count beyond the stream empties it.
Stream& Stream::Cut(size_t count) {
  bytes_.resize(bytes_.size() > count ? bytes_.size() - count : 0);
  return *this;
}

// Bytes outside 0x20 to 0x7E pass unchanged and the length stays the same. Convert a text only
// once: a space becomes 0x40, which a second pass would turn into 0x7C.
std::string Ebcdic(const std::string& ascii) {
  std::string out = ascii;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u <= 0x7E) c = static_cast<char>(kPrintable[u - 0x20]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// File spaces, access rules and objects
// ---------------------------------------------------------------------------

std::string StreamName(const std::string& name) {
  // The size test comes first because size() - 8 would wrap around for a shorter name. A tagged
  // name is kept byte for byte, tag included.
  if (name.size() >= 8 && name.compare(name.size() - 8, 8, std::string(kUnicodeTag, 8)) == 0) return name;
  return Ebcdic(name);
}

namespace {

// The variable texts an object record and its converted names share.
void ObjectNames(Record& r, const ObjectFields& f) {
  // The order of the calls sets the order of the texts in the variable part. The hl and ll texts
  // go in as given, without conversion.
  r.Text(4, Ebcdic(f.node)).Text(8, StreamName(f.fileSpace)).U8(12, f.objType).Text(13, f.hl).Text(17, f.ll);
  r.Text(21, Ebcdic(f.copyGroup)).Text(25, Ebcdic(f.mgmtClass)).Text(29, Ebcdic(f.owner));
}

// Counts from 10:00 on 1 March 2026: 900 minutes make a total of 1500, which is 01:00 on 2 March.
// The month never advances, so with days 0 the minutes must stay below 44040 to remain in March.
void DateAt(Record& r, size_t at, int minutes, int days = 0) {
  int total = 10 * 60 + minutes;
  r.Date(at, 2026, 3, static_cast<uint8_t>(1 + days + total / (24 * 60)), static_cast<uint8_t>((total / 60) % 24),
         static_cast<uint8_t>(total % 60), 0);
}

}  // namespace

Record BackupRecord(const ObjectFields& f, int version) {
  Record r(kBackup, FixedPart(kBackup, version));
  ObjectNames(r, f);
  r.Text(33, f.objInfo).U64(37, f.size).U64(45, f.exportId);
  DateAt(r, 53, f.minutes);
  // An active object has seven 0xFF bytes in place of the second date; an inactive one has the
  // first date plus one day.
  if (f.active)
    r.Raw(60, std::string(7, '\xFF'));
  else
    DateAt(r, 60, f.minutes, 1);
  // The version tests keep these writes inside the fixed part. The names are already appended, so
  // at version 6 a write to byte 67 would overwrite the first of them.
  if (version >= 7) r.U8(67, f.groupType).U64(68, f.leaderId).U32(76, f.groupCount);
  if (version >= 9) r.U8(80, f.headerFlag);
  if (version >= 11) {
    r.Text(81, f.headerLast).Text(85, Ebcdic(f.headerSecond)).U8(89, f.headerByte61).U8(90, f.headerByte62);
  }
  return r;
}

// Bytes 49 to 56, between the size and the date, stay zero.
Record ArchiveRecord(const ObjectFields& f, int version) {
  Record r(kArchive, FixedPart(kArchive, version));
  ObjectNames(r, f);
  r.Text(33, f.description).Text(37, f.objInfo).U64(41, f.size);
  DateAt(r, 57, f.minutes);
  if (version >= 4) r.U8(64, f.archiveFlag);
  return r;
}

Record FileSpaceRecord(const std::string& node, const std::string& name, const std::string& type, int version,
                       uint16_t codeValue, uint64_t occupancy, uint64_t capacity) {
  // Bytes 16 to 19 stay zero, as does byte 39, which exists from version 8 on.
  Record r(kFileSpace, FixedPart(kFileSpace, version));
  r.Text(4, Ebcdic(node)).Text(8, StreamName(name)).Text(12, Ebcdic(type)).U8(20, '/').U16(21, codeValue);
  r.U64(23, occupancy).U64(31, capacity);
  return r;
}

Record AuthRecord(const std::string& node, const std::string& owner, uint8_t ruleType, const std::string& hl,
                  const std::string& ll, const std::string& fileSpace, const std::string& nodePattern,
                  const std::string& userPattern) {
  auto wild = [](const std::string& text) {
    std::string out;
    for (char c : text) out += (c == '\x18' || c == '\x19') ? std::string(1, c) : Ebcdic(std::string(1, c));
    return out;
  };
  Record r(kFSAuth, 33);
  r.Text(4, Ebcdic(node)).Text(8, Ebcdic(owner)).U8(12, ruleType).Text(13, wild(hl)).Text(17, wild(ll));
  // The two patterns are not converted, so the caller gives them as they are to stand in the
  // stream.
  r.Text(21, StreamName(fileSpace)).Text(25, nodePattern).Text(29, userPattern);
  return r;
}

}  // namespace exstream
