// A writer of export streams for tests: it builds every record of the
// stream byte by byte from the record layouts (the header and trailer, the
// definition records, file spaces, access rules, objects and their data
// records), in any stream version, and can put the faults into them that a
// reader must survive: a wrong magic byte or length, a text pair past the
// record, a version the readers do not know, a stream cut short.
//
// It shares no code with the program: fields are placed by their offsets
// here, so a test that reads the bytes back through the program's readers
// checks both against the layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace exstream {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kMagic = 0xE7;
constexpr size_t kMaxRecord = 32768;
constexpr size_t kMaxDataBytes = 32764;

// The record types.
enum Type : uint8_t {
  kHeader = 16,
  kTrailer = 19,
  kNode = 32,
  kAdmin = 33,
  kSysAuth = 34,
  kPolicyAuth = 35,
  kStorageAuth = 36,
  kOperAuth = 37,
  kAnalystAuth = 38,
  kDomain = 39,
  kPolicySet = 40,
  kClientSched = 41,
  kSchedAssoc = 48,
  kMgmtClass = 49,
  kCopyGroup = 50,
  kMgmtClassSM = 51,
  kAdminSched = 52,
  kOptSet = 53,
  kOptSetDef = 54,
  kClientAccessAuth = 55,
  kClientOwnerAuth = 56,
  kFileSpace = 64,
  kFSAuth = 65,
  kArchive = 66,
  kBackup = 67,
  kData = 68,
  kSMFile = 70,
};

// The 8 bytes that mark a text as UTF-8.
extern const char kUnicodeTag[8];

// The fixed part of a record type in a stream version (where its variable
// area begins), from the layouts; 0 for a type without one.
size_t FixedPart(uint8_t type, int version);

// One record: a fixed part of the given size, then the variable area that
// the texts fill in the order they are added.
class Record {
 public:
  Record(uint8_t type, size_t fixedPart);
  Record& U8(size_t at, uint8_t value);
  Record& U16(size_t at, uint16_t value);
  Record& U32(size_t at, uint32_t value);
  Record& U64(size_t at, uint64_t value);
  Record& Raw(size_t at, const std::string& bytes);
  // A 7-byte date: the full year, month, day, hour, minute, second.
  Record& Date(size_t at, uint16_t year, uint8_t month, uint8_t day, uint8_t hour = 0, uint8_t minute = 0,
               uint8_t second = 0);
  // Appends `text` as it is (the caller converts it to EBCDIC or tags it)
  // to the variable area and points the pair at `pairAt` to it.
  Record& Text(size_t pairAt, const std::string& text);
  // Writes a pair as given, for faults.
  Record& Pair(size_t pairAt, uint16_t offset, uint16_t length);
  // Appends bytes to the variable area that no pair names.
  Record& Pad(size_t count, uint8_t fill = 0);
  // Faults of the frame: another magic byte, a length field that lies.
  Record& Magic(uint8_t magic);
  Record& LengthField(uint16_t length);

  Bytes Build() const;
  size_t size() const { return bytes_.size(); }

 private:
  Bytes bytes_;
  size_t fixed_;
  int magic_ = kMagic;
  int lengthOverride_ = -1;
};

// The header record: stream version, export kind (0 server, 1 policy,
// 2 administrators, 3 nodes), the exporting server's name and the date.
Record HeaderRecord(int version, uint8_t kind, const std::string& serverName, uint16_t year = 2026, uint8_t month = 3,
                    uint8_t day = 14, uint8_t hour = 9, uint8_t minute = 26, uint8_t second = 53);
Record TrailerRecord(size_t extra = 0);
// A data record carrying `data` (at most 32764 bytes for a sound stream).
Record DataRecord(const std::string& data);

// A stream being assembled record by record.
class Stream {
 public:
  Stream& Add(const Record& record);
  Stream& Add(const Bytes& bytes);
  // An object's stored data as data records of at most 32764 bytes each.
  Stream& AddData(const std::string& data);
  // Drops the last `count` bytes (a stream cut short).
  Stream& Cut(size_t count);
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// EBCDIC form of an ASCII text (the inverse of the program's reading), by
// the writer's own table of the printable characters.
std::string Ebcdic(const std::string& ascii);

// ---------------------------------------------------------------------------
// File spaces, access rules and objects
// ---------------------------------------------------------------------------

// A name as a stream carries it: EBCDIC, or as it is when it ends with the
// Unicode tag (UTF-8).
std::string StreamName(const std::string& name);

// The fields of an archive (type 66) or backup (type 67) record; names are
// given in ASCII or tagged as UTF-8.
struct ObjectFields {
  std::string node = "NODE1";
  std::string fileSpace = "/home";
  uint8_t objType = 33;  // the stream's code: 30 DIR, 33 FILE, 34 DELTA, 35 BASE
  std::string hl = "/dir";
  std::string ll = "/file";
  std::string copyGroup = "STANDARD";
  std::string mgmtClass = "STANDARD";
  std::string owner = "root";
  std::string objInfo;
  std::string description;  // archives
  uint64_t size = 0;
  uint64_t exportId = 1;
  // Insertion (archive) date: 2026-03-01 10:00:00 plus this many minutes.
  int minutes = 0;
  bool active = true;  // backups: an inactive version is deactivated a day later
  uint8_t groupType = 0;
  uint64_t leaderId = 0;
  uint32_t groupCount = 0;
  uint8_t headerFlag = 0;
  std::string headerLast, headerSecond;  // the stored header's fields (version 11 on)
  uint8_t headerByte61 = 0, headerByte62 = 0;
  uint8_t archiveFlag = 0;
};
Record BackupRecord(const ObjectFields& fields, int version = 12);
Record ArchiveRecord(const ObjectFields& fields, int version = 12);
// A file-space record (type 64).
Record FileSpaceRecord(const std::string& node, const std::string& name, const std::string& type = "EXT4",
                       int version = 12, uint16_t codeValue = 0, uint64_t occupancy = 0, uint64_t capacity = 0);
// An access-rule record (type 65): rule type 1 backup, 2 archive, 0 both;
// patterns hold the wildcard codes 0x18 and 0x19 as they are.
Record AuthRecord(const std::string& node, const std::string& owner, uint8_t ruleType, const std::string& hl,
                  const std::string& ll, const std::string& fileSpace, const std::string& nodePattern,
                  const std::string& userPattern);

}  // namespace exstream
