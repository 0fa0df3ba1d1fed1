// The records of a backup set: the set header (ObjectSetInsNorm), one
// ObjectInsNorm per file space and per object, and the closing
// table-of-contents index (ObjectSetTOCIndex). A client that restores from
// the set's volumes without the catalogue reads them, so every byte is
// placed here field by field, big-endian, in a buffer cleared first.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "inventory/im_backup.h"
#include "inventory/im_objset_int.h"
#include "kernel/out.h"
#include "kernel/ps.h"
#include "policy/pm.h"

using namespace im;

namespace {

std::string_view View(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return {};
  return {static_cast<const char*>(c.pointer), c.value};
}

// The variable data of a record, after its fixed part: each field is a
// 16-bit offset (from the start of the variable data) and a 16-bit length.
class Record {
 public:
  Record(unsigned char* buffer, uint32_t verb, int fixed) : b_(buffer), fixed_(fixed) {
    std::memset(b_, 0, kVerbBufSize);
    b_[2] = 8;
    b_[3] = 0xA5;
    SetFour(b_ + 4, verb);
  }
  void Put(int at, std::string_view text) {
    if (fixed_ + used_ + static_cast<int>(text.size()) > kVerbBufSize || text.size() > 0xFFFF) {
      overflow_ = true;
      text = {};
    }
    SetTwo(b_ + at, static_cast<uint32_t>(used_));
    SetTwo(b_ + at + 2, static_cast<uint32_t>(text.size()));
    if (!text.empty()) std::memcpy(b_ + fixed_ + used_, text.data(), text.size());
    used_ += static_cast<int>(text.size());
  }
  void Empty(int at) { Put(at, {}); }
  void Byte(int at, uint8_t value) { b_[at] = value; }
  void Two(int at, uint32_t value) { SetTwo(b_ + at, value); }
  void Four(int at, uint32_t value) { SetFour(b_ + at, value); }
  void Eight(int at, uint64_t value) {
    SetFour(b_ + at, static_cast<uint32_t>(value >> 32));
    SetFour(b_ + at + 4, static_cast<uint32_t>(value));
  }
  void When(int at, PackedDate d) {
    SetTwo(b_ + at, d.year + 1900u);
    b_[at + 2] = d.mon;
    b_[at + 3] = d.day;
    b_[at + 4] = d.hour;
    b_[at + 5] = d.min;
    b_[at + 6] = d.sec;
  }
  // Sets the total length: 0, or 19 when the fields did not fit.
  int Finish(int32_t* length) {
    if (overflow_) {
      OUT_DIAG("Backup set record of %d bytes does not fit its buffer.~", fixed_ + used_);
      return IM_INTERNAL;
    }
    *length = fixed_ + used_;
    SetFour(b_ + 8, static_cast<uint32_t>(*length));
    return 0;
  }

 private:
  unsigned char* b_;
  int fixed_;
  int used_ = 0;
  bool overflow_ = false;
};

std::string_view Sized(const char* text, int32_t length) {
  if (text == nullptr || length <= 0) return {};
  return {text, static_cast<size_t>(length)};
}

// The fields that open both forms of ObjectInsNorm.
void ObjectHead(Record& r, const ObjSetAttrs& set) {
  r.Byte(12, 2);
  r.Byte(13, 1);
  r.Put(14, Sized(set.nodeName, set.nodeNameLen));
  r.Put(18, Sized(set.platform, set.platformLen));
  r.Put(22, Sized(set.domain, set.domainLen));
}

uint32_t UnicodeMark(std::string_view fsName) {
  return psHasUnicodeTag(fsName.data(), static_cast<int>(fsName.size())) ? IM_UNICODE_CODEPAGE : 0;
}

}  // namespace

int im::BuildObjSetHeader(const ObjSetAttrs& set, unsigned char* buffer, int32_t* length) {
  Record r(buffer, kVerbObjectSetInsNorm, kSetHeaderFixed);
  r.Byte(12, 1);
  r.Put(13, Sized(set.nodeName, set.nodeNameLen));
  r.Put(17, Sized(set.platform, set.platformLen));
  r.Put(21, Sized(set.domain, set.domainLen));
  r.Put(25, Sized(set.setName, set.setNameLen));
  r.Byte(29, IM_OBJSET_SETTYPE);
  r.Put(31, set.fsList != nullptr ? std::string_view(set.fsList) : std::string_view());
  r.Put(35, Sized(set.description, set.descriptionLen));
  r.Put(39, Sized(set.cmdText, set.cmdTextLen));
  r.Empty(43);
  r.Four(47, static_cast<uint32_t>(set.retention));
  r.When(51, set.date);
  r.Eight(58, set.objId);
  static const char matchAny = 0x18;
  r.Put(66, std::string_view(&matchAny, 1));
  r.Empty(70);
  r.Empty(74);
  r.Empty(78);
  r.Byte(82, set.setFlag);
  return r.Finish(length);
}

int im::BuildFsInsNorm(const ObjSetAttrs& set, const ObjSetFsEntry& fs, unsigned char* buffer, int32_t* length) {
  Record r(buffer, kVerbObjectInsNorm, kObjInsNormFixed);
  ObjectHead(r, set);
  std::string_view name(fs.name, strnlen(fs.name, sizeof fs.name));
  r.Put(26, name);
  r.Put(30, std::string_view(fs.type, strnlen(fs.type, sizeof fs.type)));
  r.Byte(34, fs.delimiter);
  r.Byte(35, 8);
  for (int at : {36, 40, 44, 48, 52}) r.Empty(at);
  int32_t infoLength = fs.infoLength < 0 ? 0 : (fs.infoLength > 512 ? 512 : fs.infoLength);
  r.Put(56, std::string_view(reinterpret_cast<const char*>(fs.info), static_cast<size_t>(infoLength)));
  for (int at : {91, 97, 101, 105}) r.Empty(at);
  r.Two(118, UnicodeMark(name));
  return r.Finish(length);
}

int im::BuildObjInsNormVerb(const ObjSetAttrs& set, ObjSetCaches* c, uint64_t* verbSequence, unsigned char* buffer,
                            int32_t* length, const ColumnVector* row, tmTxnDesc* txn, uint32_t valueLow,
                            uint32_t valueHigh) {
  Record r(buffer, kVerbObjectInsNorm, kObjInsNormFixed);
  ObjectHead(r, set);
  int32_t nodeId = tbIntColumn(row[0], 0), fsId = tbIntColumn(row[1], 0);
  if (!c->fsValid || c->fsId != fsId) {
    char name[IM_FS_NAME_MAX + 1] = "", type[IM_FS_TYPE_MAX + 1] = "";
    uint8_t delimiter = 0;
    if (ImGetFsAttr(txn, nodeId, fsId, name, type, &delimiter, nullptr, nullptr, nullptr) != 0) {
      OUT_DIAG("Error getting filespace attrs for %d %d.~", nodeId, fsId);
      return IM_INTERNAL;
    }
    std::snprintf(c->fsName, sizeof c->fsName, "%s", name);
    std::snprintf(c->fsType, sizeof c->fsType, "%s", type);
    c->delimiter = delimiter;
    c->fsId = fsId;
    c->fsValid = true;
  }
  std::string_view fsName(c->fsName);
  r.Put(26, fsName);
  r.Put(30, c->fsType);
  r.Byte(34, c->delimiter);

  int objType = tbIntColumn(row[3], 0);
  bool groupNull = IsNull(row[16]);
  int groupType = groupNull ? 0 : tbIntColumn(row[16], 0);
  bool hasGroupId = !IsNull(row[17]);
  uint8_t mapped = 0;
  if (objType == 1) mapped = 2;
  else if (objType == 2) mapped = groupType == 1 ? (hasGroupId ? 9 : 10) : 1;
  else {
    OUT_DIAG("Unsupported object type.~");
    return IM_INTERNAL;
  }
  r.Byte(35, mapped);
  r.Put(36, View(row[4]));
  r.Put(40, View(row[5]));

  int32_t cgId = tbIntColumn(row[6], 0), mcId = tbIntColumn(row[12], 0);
  if (!c->cgValid || c->cgId != cgId) {
    char name[PM_NAME_SIZE] = "";
    if (pmGetCgName(txn, cgId, name) != 0) {
      OUT_DIAG("Error getting copygroup name for %d.~", cgId);
      return IM_INTERNAL;
    }
    std::snprintf(c->cgName, sizeof c->cgName, "%s", name);
    c->cgId = cgId;
    c->cgValid = true;
  }
  if (!c->mcValid || c->mcId != mcId) {
    char name[PM_NAME_SIZE] = "";
    if (pmGetMcName(txn, mcId, name) != 0) {
      OUT_DIAG("Error getting management class name for %d.~", mcId);
      return IM_INTERNAL;
    }
    std::snprintf(c->mcName, sizeof c->mcName, "%s", name);
    c->mcId = mcId;
    c->mcValid = true;
  }
  r.Put(44, c->cgName);
  r.Put(48, c->mcName);
  r.Put(52, View(row[11]));
  r.Put(56, View(row[10]));
  r.Eight(60, (static_cast<uint64_t>(valueHigh) << 32) | valueLow);
  r.When(68, GetDate(row[8]));
  r.Eight(75, *verbSequence);
  ++*verbSequence;
  uint64_t objId = GetInt64(row[7]);
  r.Eight(83, objId);
  r.Empty(91);
  r.Empty(97);
  if (!IsNull(row[14])) r.Put(101, View(row[14]));
  if (!IsNull(row[15])) r.Put(105, View(row[15]));
  r.Byte(109, static_cast<uint8_t>(groupType));
  if (mapped == 10) r.Eight(110, objId);
  else if (hasGroupId) r.Eight(110, GetInt64(row[17]));
  r.Two(118, UnicodeMark(fsName));
  return r.Finish(length);
}

int im::BuildTOCIndex(unsigned char* buffer, int32_t* length, uint64_t tocLength) {
  Record r(buffer, kVerbObjectSetTOCIndex, kTOCIndexLength);
  r.Eight(12, tocLength);
  return r.Finish(length);
}
