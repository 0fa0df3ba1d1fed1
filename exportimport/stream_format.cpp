// The record frame of the export stream and the bounds of its definition
// records: record headers, the fixed part of each record type by stream
// version, the texts of a record by (offset, length) pair, and the stream's
// dates and signed fields.
//
// Every text a reader takes is checked against the record's own length and
// against the width of the field that receives it, so a stream that lies
// about a pair makes the record invalid instead of being read past.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "exportimport/ex.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"

namespace {

// Widths of the fields that receive a record's texts.
constexpr uint32_t kNameWidth = 64;    // node, administrator, server, option set names
constexpr uint32_t kPolicyWidth = 30;  // domain, policy set, class, copy group, schedule, pool names
constexpr uint32_t kPasswordWidth = 64;
constexpr uint32_t kTextWidth = XI_TEXT_WORK_SIZE;

// A text field of a record: where its pair is, how wide its field is, and
// the stream version that brought it.
struct TextField {
  // Position in the record of a two-byte offset followed by a two-byte length. The offset counts
  // from the end of the fixed part, not from the record's start.
  uint16_t pairAt;
  uint16_t width;
  // In a stream older than this the pair's bytes belong to the variable part, so the pair must not
  // be read. A node record of version 2 has 36 fixed bytes, and a pair read at 36 would be made of
  // text.
  uint8_t fromVersion;
};

// What is known of a record type: its name for messages and its text pairs. A type with no pairs
// still needs a row, because Layout's answer decides whether a header's type is accepted at all.
struct RecordLayout {
  int type;
  const char* name;
  const TextField* fields;
  int fieldCount;
};

constexpr TextField kHeaderFields[] = {{14, kNameWidth, 2}};
// The pairs at 36 and 40 came with version 4, whose fixed part grew from 36 to 48 bytes to hold
// them. A new pair must lie below the length that XiFixedPartLength gives for its version.
constexpr TextField kNodeFields[] = {{4, kNameWidth, 2},      {8, kPolicyWidth, 2}, {12, kPasswordWidth, 2},
                                     {16, kTextWidth, 2},     {20, kTextWidth, 2},  {36, kTextWidth, 4},
                                     {40, kNameWidth, 4}};
constexpr TextField kAdminFields[] = {{4, kNameWidth, 2}, {8, kPasswordWidth, 2}, {12, kTextWidth, 2}};
constexpr TextField kAuthFields[] = {{4, kNameWidth, 2}};
constexpr TextField kScopedAuthFields[] = {{4, kNameWidth, 2}, {8, kPolicyWidth, 2}};
constexpr TextField kClientAuthFields[] = {{4, kNameWidth, 2}, {8, kNameWidth, 2}};
constexpr TextField kDomainFields[] = {{4, kPolicyWidth, 2}, {8, kTextWidth, 2}};
constexpr TextField kPolicySetFields[] = {{4, kPolicyWidth, 2}, {8, kPolicyWidth, 2}, {12, kTextWidth, 2}};
// Byte 12 lies between the second and the third pair, which is why the later pairs sit at the odd
// offsets 13 and 17.
constexpr TextField kClassFields[] = {
    {4, kPolicyWidth, 2}, {8, kPolicyWidth, 2}, {13, kPolicyWidth, 2}, {17, kTextWidth, 2}};
// The pairs of a plain class record plus one at 28, which ends at byte 32, the fixed length of
// this type.
constexpr TextField kClassSMFields[] = {
    {4, kPolicyWidth, 2}, {8, kPolicyWidth, 2}, {13, kPolicyWidth, 2}, {17, kTextWidth, 2}, {28, kPolicyWidth, 2}};
constexpr TextField kCopyGroupFields[] = {{4, kPolicyWidth, 2},
                                          {8, kPolicyWidth, 2},
                                          {13, kPolicyWidth, 2},
                                          {17, kPolicyWidth, 2},
                                          {39, kPolicyWidth, 2}};
constexpr TextField kClientSchedFields[] = {
    {4, kPolicyWidth, 2}, {8, kPolicyWidth, 2}, {12, kTextWidth, 2}, {56, kTextWidth, 2}, {60, kTextWidth, 2}};
constexpr TextField kAdminSchedFields[] = {{4, kPolicyWidth, 2}, {10, kTextWidth, 2}, {50, kTextWidth, 2}};
constexpr TextField kAssocFields[] = {{4, kPolicyWidth, 2}, {8, kPolicyWidth, 2}, {12, kTextWidth, 2}};
constexpr TextField kOptSetFields[] = {{4, kNameWidth, 2}, {8, kTextWidth, 2}};
constexpr TextField kOptionFields[] = {
    {4, kNameWidth, 2}, {8, kNameWidth, 2}, {12, kTextWidth, 2}, {16, kTextWidth, 2}};

// Gives the list and its element count as two initialisers, so a pair added to a list is checked
// without a count to update.
#define FIELDS(list) list, static_cast<int>(sizeof(list) / sizeof(list[0]))

// Being listed here makes a type valid in a record header, but not as a definition record: file
// space, archive, backup, data and SM file records have a name here and no length in
// XiFixedPartLength, so XiCheckDefinitionRecord refuses them.
constexpr RecordLayout kLayouts[] = {
    {XI_HeaderRec, "Export Header Record", FIELDS(kHeaderFields)},
    {XI_TrailerRec, "Export trailer record", nullptr, 0},
    {XI_NodeRec, "Node Definition Record", FIELDS(kNodeFields)},
    {XI_AdminRec, "Administrator Definition Record", FIELDS(kAdminFields)},
    {XI_SysAuthRec, "Admin System Auth Record", FIELDS(kAuthFields)},
    {XI_PolicyAuthRec, "Policy Auth Record", FIELDS(kScopedAuthFields)},
    {XI_StorageAuthRec, "Admin Storage Auth Record", FIELDS(kScopedAuthFields)},
    {XI_OperAuthRec, "Admin Operator Auth Record", FIELDS(kAuthFields)},
    {XI_AnalystAuthRec, "Admin Analyst Auth Record", FIELDS(kAuthFields)},
    {XI_DomainRec, "Domain Record", FIELDS(kDomainFields)},
    {XI_PolicySetRec, "Domain Policy Record", FIELDS(kPolicySetFields)},
    {XI_ClientSchedRec, "Client Schedule Record", FIELDS(kClientSchedFields)},
    {XI_SchedAssocRec, "Schedule Association Record", FIELDS(kAssocFields)},
    {XI_MgmtClassRec, "Mgmt Class Record", FIELDS(kClassFields)},
    {XI_CopyGroupRec, "Copy Group Record", FIELDS(kCopyGroupFields)},
    {XI_MgmtClassSMRec, "Mgmt Class SM Record", FIELDS(kClassSMFields)},
    {XI_AdminSchedRec, "Admin Schedule Record", FIELDS(kAdminSchedFields)},
    {XI_OptSetRec, "Client Option Set Record", FIELDS(kOptSetFields)},
    {XI_OptSetDefRec, "Client Option Set Definition Record", FIELDS(kOptionFields)},
    {XI_ClientAccessAuthRec, "Admin Client Access Auth Record", FIELDS(kClientAuthFields)},
    {XI_ClientOwnerAuthRec, "Admin Client Owner Auth Record", FIELDS(kClientAuthFields)},
    {XI_FileSpaceRec, "File System Record", nullptr, 0},
    {XI_FSAuthRec, "FS Auth Record", nullptr, 0},
    {XI_ArchiveRec, "Archive File Record", nullptr, 0},
    {XI_BackupRec, "Backup File Record", nullptr, 0},
    {XI_DataRec, "Data Record", nullptr, 0},
    {XI_SMFileRec, "SM File Record", nullptr, 0},
};

#undef FIELDS

// Null means an unknown type. XiIsRecordType and XiRecordName both rest on this search, so a type
// is recognised exactly when it has a name.
const RecordLayout* Layout(int type) {
  for (const RecordLayout& layout : kLayouts)
    if (layout.type == type) return &layout;
  return nullptr;
}

bool VersionKnown(int version) { return version >= XI_MIN_STREAM_VERSION && version <= XI_MAX_STREAM_VERSION; }

// Reports an invalid record (message 693) and returns -1.
int Invalid(int type, uint32_t length, const char* fault) {
  // The type goes through XiRecordName, so a record of unknown type is still reported, as "Unknown
  // Record".
  outMsgf(693, XiRecordName(type), static_cast<int>(length), fault);
  return -1;
}

}  // namespace

// The length counts the four header bytes too: a record with 100 bytes after its header is built
// with 104. A refused length leaves the buffer untouched.
int XiBuildRecordHeader(unsigned char* buffer, uint32_t length, int type) {
  if (buffer == nullptr || length < XI_RECORD_HEADER_LENGTH || length > XI_MAX_RECORD_SIZE) return -1;
  SetTwo(buffer, length);
  buffer[2] = static_cast<unsigned char>(type);
  buffer[3] = XI_RECORD_MAGIC;
  return 0;
}

int XiIsRecordType(int type) { return Layout(type) != nullptr ? 1 : 0; }

const char* XiRecordName(int type) {
  const RecordLayout* layout = Layout(type);
  return layout != nullptr ? layout->name : "Unknown Record";
}

// The caller supplies four readable bytes and, as maxLength, the longest record it can take. The
// magic is tested first, since without it the length and type mean nothing.
int XiCheckRecordHeader(const unsigned char* header, uint32_t maxLength, uint32_t* length, int* type) {
  uint32_t recordLength = GetTwo(header);
  int recordType = header[2];
  // Both values are handed out before the checks, so a caller can name them in a message even when
  // the header is refused.
  if (length != nullptr) *length = recordLength;
  if (type != nullptr) *type = recordType;
  if (header[3] != XI_RECORD_MAGIC) return XI_HDR_NO_MAGIC;
  if (recordLength < XI_RECORD_HEADER_LENGTH || recordLength > maxLength) return XI_HDR_BAD_LENGTH;
  if (!XiIsRecordType(recordType)) return XI_HDR_BAD_TYPE;
  return XI_HDR_OK;
}

// The length is also the base of the record's text offsets, so a wrong value here would shift the
// texts as well as the size check. An unknown version, or a type without a definition layout,
// gives -1.
int XiFixedPartLength(int type, int version) {
  if (!VersionKnown(version)) return -1;
  switch (type) {
    case XI_HeaderRec: return 18;
    case XI_TrailerRec: return 4;
    case XI_NodeRec:
      // The tests run from the newest version down, and a version takes the first length it
      // reaches: 9 gives 56, 8 gives 54, 5 to 7 give 52, 4 gives 48, and older ones 36.
      if (version >= 9) return 56;
      if (version == 8) return 54;
      if (version >= 5) return 52;
      if (version == 4) return 48;
      return 36;
    case XI_AdminRec: return version >= 5 ? 22 : 18;
    case XI_SysAuthRec:
    case XI_OperAuthRec:
    case XI_AnalystAuthRec: return 8;
    case XI_PolicyAuthRec:
    case XI_StorageAuthRec:
    case XI_ClientAccessAuthRec:
    case XI_ClientOwnerAuthRec: return 12;
    case XI_DomainRec: return 16;
    case XI_PolicySetRec: return 17;
    case XI_ClientSchedRec: return 64;
    case XI_SchedAssocRec: return 16;
    case XI_MgmtClassRec: return 22;
    case XI_CopyGroupRec: return 43;
    case XI_MgmtClassSMRec: return 32;
    case XI_AdminSchedRec: return 54;
    case XI_OptSetRec: return 12;
    case XI_OptSetDefRec: return 24;
    default: return -1;
  }
}

// Copies one text out of a record and ends it with a zero byte. With a fixed part of 12, a pair of
// offset 3 and length 5 names bytes 15 to 19, so the record must be at least 20 bytes long.
int XiRecordText(const unsigned char* record, uint32_t length, uint32_t fixedLength, uint32_t pairAt,
                 uint32_t cap, char* out, size_t outSize, uint32_t* textLength) {
  // The outputs are emptied before the first check, so a caller that goes on after -1 finds an
  // empty text and not an earlier one.
  if (textLength != nullptr) *textLength = 0;
  if (out != nullptr && outSize > 0) out[0] = '\0';
  // The pair itself has to lie inside the fixed part. The sum is made in 64 bits so that a large
  // pairAt cannot wrap round and pass.
  if (record == nullptr || fixedLength > length || static_cast<uint64_t>(pairAt) + 4 > fixedLength) return -1;
  uint32_t offset = GetTwo(record + pairAt);
  uint32_t size = GetTwo(record + pairAt + 2);
  // An absent text is a success with an empty result. Its offset is not looked at, because nothing
  // will be read through it.
  if (size == 0) return 0;
  if (static_cast<uint64_t>(fixedLength) + offset + size > length) return -1;
  if (size > cap) return -1;
  // One byte is kept for the terminator: a text of 30 bytes needs an outSize of at least 31.
  if (out == nullptr || size >= outSize) return -1;
  std::memcpy(out, record + fixedLength + offset, size);
  out[size] = '\0';
  // Text without the Unicode tag is converted to ASCII in the caller's copy, so the record keeps
  // its stream bytes and can be read again.
  if (!psHasUnicodeTag(out, static_cast<int>(size)))
    ConvertToAscii(reinterpret_cast<unsigned char*>(out), static_cast<int>(size));
  if (textLength != nullptr) *textLength = size;
  return 0;
}

// Checks a whole definition record before its fields are used and reports the first fault found.
// The order matters: the length must cover the fixed part before the pairs in it are read.
int XiCheckDefinitionRecord(const unsigned char* record, uint32_t length, int version) {
  if (record == nullptr || length < XI_RECORD_HEADER_LENGTH) return Invalid(0, length, "the record is cut short");
  int type = record[2];
  // The length that arrived and the one in the header must be equal. A longer buffer is refused as
  // well as a shorter one.
  if (GetTwo(record) != length) return Invalid(type, length, "its length does not match its header");
  int fixed = XiFixedPartLength(type, version);
  if (fixed < 0) return Invalid(type, length, "no such definition record in this stream version");
  if (length < static_cast<uint32_t>(fixed)) return Invalid(type, length, "the record is shorter than its fixed part");
  const RecordLayout* layout = Layout(type);
  for (int i = 0; layout != nullptr && i < layout->fieldCount; i++) {
    const TextField& field = layout->fields[i];
    if (version < field.fromVersion) continue;
    uint32_t offset = GetTwo(record + field.pairAt);
    uint32_t size = GetTwo(record + field.pairAt + 2);
    if (size == 0) continue;
    char fault[96];
    if (static_cast<uint64_t>(fixed) + offset + size > length) {
      // The number in the message is the position of the pair in the record, which identifies the
      // field, and not the place where the text would begin.
      std::snprintf(fault, sizeof(fault), "the text at offset %u reaches past the record", field.pairAt);
      return Invalid(type, length, fault);
    }
    if (size > field.width) {
      std::snprintf(fault, sizeof(fault), "the text at offset %u is longer than %u bytes", field.pairAt,
                    field.width);
      return Invalid(type, length, fault);
    }
  }
  return 0;
}

// Takes seven bytes: two for the year, then one each for month, day, hour, minute and second. They
// are copied as they stand, so a field of zeros gives a date of zeros.
XiStreamDate XiGetStreamDate(const unsigned char* field) {
  XiStreamDate date{};
  date.year = GetTwo(field);
  date.month = field[2];
  date.day = field[3];
  date.hour = field[4];
  date.minute = field[5];
  date.second = field[6];
  return date;
}

// Mirrors XiGetStreamDate byte for byte, so the two must change together. Exactly seven bytes are
// written, and what follows them in the record is left alone.
void XiSetStreamDate(unsigned char* field, const XiStreamDate& date) {
  SetTwo(field, date.year);
  field[2] = date.month;
  field[3] = date.day;
  field[4] = date.hour;
  field[5] = date.minute;
  field[6] = date.second;
}

// The narrowing to 16 bits restores the sign: 0xFFFF becomes -1, where GetTwo alone would give
// 65535.
int XiGetSigned16(const unsigned char* field) { return static_cast<int16_t>(GetTwo(field)); }
