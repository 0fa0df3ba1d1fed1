// The parameters of DEFINE DEVCLASS and UPDATE DEVCLASS, parsed by one
// routine into an attribute list and checked by the device type's
// ValidateAttribs service. See device/README.md ("Device-class parameters").
#include <cctype>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "device/pvr_int.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "device/pvr_media.h"

namespace {

// Turns the keywords and values of a device class command into a list of typed attribute items.
// Parser::Run matches each keyword by abbreviation and passes its value to Value, which checks it
// and appends an item through Add. A FORMAT met before a usable device type is kept back until
// DEVTYPE arrives. A define starts with no type and an update with the class's own; both end in
// PvrValidateAttribs, whose answer ValidationAnswer turns into a message and a return code.
struct Keyword {
  const char* name;
  // Fewest letters Abbrev accepts. Six tell MOUNTL, MOUNTR and MOUNTW apart, whose first five are
  // the same.
  int minimum;
  int index;
};
// The order in which the keywords are matched by abbreviation.
const Keyword kKeywords[] = {
    {"DEVTYPE", 4, PVR_ATTR_DEVTYPE},         {"FORMAT", 4, PVR_ATTR_FORMAT},
    {"MOUNTLIMIT", 6, PVR_ATTR_MOUNTLIMIT},   {"MOUNTRETENTION", 6, PVR_ATTR_MOUNTRETENTION},
    {"MOUNTWAIT", 6, PVR_ATTR_MOUNTWAIT},     {"MAXCAPACITY", 6, PVR_ATTR_MAXCAPACITY},
    {"ESTCAPACITY", 6, PVR_ATTR_ESTCAPACITY}, {"PREFIX", 6, PVR_ATTR_PREFIX},
    {"DRIVELETTER", 6, PVR_ATTR_DRIVELETTER}, {"LIBRARY", 4, PVR_ATTR_LIBRARY},
    {"DIRECTORY", 3, PVR_ATTR_DIRECTORY},     {"TWOSIDED", 4, PVR_ATTR_TWOSIDED},
    {"SERVERNAME", 7, PVR_ATTR_SERVERNAME},   {"RETRYPERIOD", 6, PVR_ATTR_RETRYPERIOD},
    {"RETRYINTERVAL", 6, PVR_ATTR_RETRYINTERVAL}, {"SHARED", 5, PVR_ATTR_SHARED},
};

// Also the return codes of the two entry points. kStop is for input the user can correct and comes
// with a message; kInternal is for a bad call, an unusable item list or an unexpected validation
// answer.
enum Outcome { kOk = 0, kStop = 12, kInternal = 21 };

// A decimal number of at most 9 digits in [low, high].
bool Number(const std::string& v, int low, int high, int32_t* out) {
  // Nine digits, at most 999999999, fit an int32_t and keep std::stol from overflowing. A sign is
  // not a digit, so -1 is refused.
  if (v.empty() || v.size() > 9) return false;
  for (char c : v)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  long n = std::stol(v);
  if (n < low || n > high) return false;
  *out = static_cast<int32_t>(n);
  return true;
}

// Digits followed by one unit letter K, M or G; at least 100K, no overflow.
bool Capacity(const std::string& v, HiLo64* out) {
  // 100K gives 102400, the least allowed; 99K gives 101376 and is refused. Only upper-case units
  // match, which works because Run folds the value first.
  if (v.size() < 2 || v.size() > 31) return false;
  char unit = v.back();
  uint64_t factor = unit == 'K' ? 1024ull : unit == 'M' ? 1048576ull : unit == 'G' ? 1073741824ull : 0;
  if (factor == 0) return false;
  uint64_t n = 0;
  for (size_t i = 0; i + 1 < v.size(); ++i) {
    char c = v[i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    // Tested before the step, so that n * 10 + 9 still fits in 64 bits.
    if (n > (UINT64_MAX - 9) / 10) return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  // Dividing tests the product without overflowing. A zero n is kept out of the division and fails
  // the minimum below.
  if (n != 0 && factor > UINT64_MAX / n) return false;
  uint64_t bytes = n * factor;
  if (bytes < 102400) return false;
  // 4G is 4294967296 bytes, which gives lo 0 and hi 1.
  out->lo = static_cast<uint32_t>(bytes);
  out->hi = static_cast<uint32_t>(bytes >> 32);
  return true;
}

// A format name of the device type's Device Support Table entry, or DRIVE.
bool FormatCode(int devType, const std::string& v, int32_t* code) {
  // DRIVE is 0 for every type and needs no table entry, so it comes before the look-up that may
  // find none.
  if (v == "DRIVE") {
    *code = 0;
    return true;
  }
  const DevSupInfoTable* e = pvrlib::MmsDevSupFindEntry(PvrConvertIfOpenFormat(devType));
  if (e == nullptr) return false;
  for (int i = 0; i < e->formatCount; ++i) {
    if (e->formats[i].name[0] != '\0' && v == e->formats[i].name) {
      *code = static_cast<int32_t>(e->formats[i].code);
      return true;
    }
  }
  return false;
}

// Retired types count as unknown, so a FORMAT in an update of such a class waits for the new
// DEVTYPE.
bool TypeUnknown(int t) { return t < 0 || t == DEVTYPE_RETIRED || t == DEVTYPE_RETIRED_OLD; }

class Parser {
 public:
  Parser(admCmdDesc* cmd, DevClassAttrib* items, int capacity, int knownType)
      : cmd_(cmd), items_(items), capacity_(capacity), knownType_(knownType) {}

  int Run(int* count, int* out);
  int DevType() const { return knownType_; }
  bool DevTypeGiven() const { return devTypeGiven_; }

 private:
  void Msg2(int number, const char* keyword) { outTextf(cmd_->outputStream, number, cmd_->commandName, keyword); }
  int Invalid(int index) {
    Msg2(8366, AttribString(index));
    return kStop;
  }
  int Add(int index, const void* value, int length);
  int Value(int index, const std::string& v);

  admCmdDesc* cmd_;
  DevClassAttrib* items_;
  int capacity_;
  int count_ = 0;
  // Replaced as soon as a DEVTYPE is read, so later keywords are judged by the new type.
  int knownType_;
  bool devTypeGiven_ = false;
  bool formatDeferred_ = false;
  std::string deferredFormat_;
  // One bit for each keyword read, whatever abbreviation was used: FORM and FORMAT in one command
  // are a repetition.
  uint32_t seen_ = 0;
};

// The value buffers belong to the caller and must be in place in the items; nothing is allocated
// here. A full list, a missing buffer or a value that is too long gives kInternal and leaves
// count_ as it was. Text is stored by its length, without a terminator.
int Parser::Add(int index, const void* value, int length) {
  if (count_ >= capacity_ || items_[count_].value == nullptr || length > PVR_ATTRIB_VALUE_SIZE) return kInternal;
  items_[count_].index = index;
  items_[count_].length = length;
  if (length > 0) std::memcpy(items_[count_].value, value, static_cast<size_t>(length));
  ++count_;
  return kOk;
}

int Parser::Value(int index, const std::string& v) {
  int32_t n = 0;
  switch (index) {
    case PVR_ATTR_DEVTYPE: {
      int32_t t = -1;
      // An answer of 0 is a failure. If t is then 0 or more, a message is already out and Invalid
      // would add a second one.
      if (PvrDevTypeCode(v.c_str(), &t) == 0) {
        if (t >= 0) return kStop;  // not supported on this platform (8746 issued)
        return Invalid(index);
      }
      knownType_ = t;
      devTypeGiven_ = true;
      int rc = Add(index, &t, 4);
      // In FORMAT=DRIVE DEVTYPE=LTO the format has waited until now; it is checked against the new
      // type and its item follows the DEVTYPE item.
      if (rc != kOk || !formatDeferred_) return rc;
      formatDeferred_ = false;
      int32_t code = 0;
      if (!FormatCode(knownType_, deferredFormat_, &code)) return Invalid(PVR_ATTR_FORMAT);
      return Add(PVR_ATTR_FORMAT, &code, 4);
    }
    case PVR_ATTR_FORMAT: {
      if (TypeUnknown(knownType_)) {
        formatDeferred_ = true;
        deferredFormat_ = v;
        return kOk;
      }
      if (!FormatCode(knownType_, v, &n)) return Invalid(index);
      return Add(index, &n, 4);
    }
    case PVR_ATTR_MOUNTLIMIT:
      // DRIVES is stored as a special value, which pvrGetMountLimit later tries to replace by a
      // drive count.
      if (v == "DRIVES") n = PVR_MOUNTLIMIT_DRIVES;
      else if (!Number(v, 0, 256, &n)) return Invalid(index);
      return Add(index, &n, 4);
    case PVR_ATTR_MOUNTWAIT:
    case PVR_ATTR_MOUNTRETENTION:
    case PVR_ATTR_RETRYPERIOD:
      if (!Number(v, 0, 9999, &n)) return Invalid(index);
      return Add(index, &n, 4);
    case PVR_ATTR_RETRYINTERVAL:
      if (!Number(v, 1, 9999, &n)) return Invalid(index);
      return Add(index, &n, 4);
    case PVR_ATTR_ESTCAPACITY:
    case PVR_ATTR_MAXCAPACITY: {
      HiLo64 c{};
      if (!Capacity(v, &c)) return Invalid(index);
      return Add(index, &c, 8);
    }
    case PVR_ATTR_PREFIX:
      if (v.size() > 8 || IsValidPrefix(v.c_str()) == 0) return Invalid(index);
      return Add(index, v.data(), static_cast<int>(v.size()));
    case PVR_ATTR_DRIVELETTER: {
      // E and E: are both stored as the two characters E:, so users of the item meet one form.
      if (v.empty() || v.size() > 2 || !std::isalpha(static_cast<unsigned char>(v[0])) ||
          (v.size() == 2 && v[1] != ':'))
        return Invalid(index);
      char letter[2] = {v[0], ':'};
      return Add(index, letter, 2);
    }
    case PVR_ATTR_LIBRARY:
      // An empty name goes on as an item of length 0 for FILE, the one type for which ApplyAttribs
      // clears the library.
      if (v.empty()) {
        if (knownType_ != DEVTYPE_FILE) return Invalid(index);
        return Add(index, "", 0);
      }
      if (pvrlib::MmsIsValidLibName(v.c_str()) == 0) return Invalid(index);
      return Add(index, v.data(), static_cast<int>(v.size()));
    case PVR_ATTR_DIRECTORY: {
      // A double quote or a control character would break the class's
      // device configuration line: such a directory is refused.
      for (char c : v)
        if (c == '"' || std::iscntrl(static_cast<unsigned char>(c))) return Invalid(index);
      char expanded[4097];
      // The expanded path, not the text as typed, is tested and stored.
      if (PvrExpandPath(v.c_str(), expanded, sizeof expanded) != 1) return Invalid(index);
      if (PvrIsValidDirName(expanded) != 1) return Invalid(index);
      return Add(index, expanded, static_cast<int>(std::strlen(expanded)));
    }
    case PVR_ATTR_TWOSIDED:
    case PVR_ATTR_SHARED:
      if (Abbrev(v.c_str(), "YES", 1)) n = 1;
      else if (Abbrev(v.c_str(), "NO", 1)) n = 0;
      else return Invalid(index);
      return Add(index, &n, 4);
    case PVR_ATTR_SERVERNAME:
      if (v.empty() || v.size() > 64 || IsAlphaNumericStr(v.c_str()) == 0) return Invalid(index);
      return Add(index, v.data(), static_cast<int>(v.size()));
    default:
      return kInternal;
  }
}

int Parser::Run(int* count, int* out) {
  if (items_ == nullptr || capacity_ < 1 || items_[0].value == nullptr) return kInternal;
  int32_t zero = 0;
  // Each list opens with this item, so the count is one more than the number of keywords: an
  // update without any gives 1.
  if (Add(PVR_ATTR_NONE, &zero, 4) != kOk) return kInternal;
  for (int i = cmd_->firstKeyword; i < cmd_->tokenCount && i < ADM_MAX_TOKENS; ++i) {
    const char* token = cmd_->tokens[i];
    if (token == nullptr) continue;
    if (cmd_->values[i] == nullptr) {
      outTextf(cmd_->outputStream, 2004, token);
      return kStop;
    }
    std::string keyword = token;
    for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Keyword* k = nullptr;
    for (const Keyword& candidate : kKeywords)
      if (Abbrev(keyword.c_str(), candidate.name, candidate.minimum)) {
        k = &candidate;
        break;
      }
    if (k == nullptr) {
      outTextf(cmd_->outputStream, 2020, cmd_->commandName, token);
      return kStop;
    }
    if (seen_ & PvrAttrBit(k->index)) {
      Msg2(8367, k->name);
      return kStop;
    }
    seen_ |= PvrAttrBit(k->index);
    std::string value = cmd_->values[i];
    // Value compares with upper-case words and unit letters, so the text is folded first. A
    // directory keeps its case unless PvrIgnoreFileCase says that case does not matter.
    if (k->index != PVR_ATTR_DIRECTORY || PvrIgnoreFileCase() != 0)
      for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    int rc = Value(k->index, value);
    if (rc != kOk) return rc;
  }
  if (formatDeferred_) {
    // FORMAT without a device type to check it against.
    formatDeferred_ = false;
    int32_t code = 0;
    if (TypeUnknown(knownType_) || !FormatCode(knownType_, deferredFormat_, &code)) return Invalid(PVR_ATTR_FORMAT);
    if (Add(PVR_ATTR_FORMAT, &code, 4) != kOk) return kInternal;
  }
  *count = count_;
  // Reached only on success; after a failed parse *count has not been written.
  if (out != nullptr && devTypeGiven_) *out = 2;
  return kOk;
}

const char* KeywordOf(int index) { return AttribString(index); }

// The device type's answer to the parsed items: 0 is kOk; 40 (a DEFINE
// without a required keyword) 8363, 41 (a bad value) 8366, 42 (a keyword
// the type does not take) 8362 and 43 (an UPDATE of what cannot change)
// 8365 stop the command; any other answer is kInternal.
int ValidationAnswer(admCmdDesc* cmd, int rc, int devType, int bad, bool update) {
  switch (rc) {
    case 0:
      return kOk;
    case 40:
      if (update) return kInternal;
      outTextf(cmd->outputStream, 8363, cmd->commandName, KeywordOf(bad), PvrDevTypeString(devType));
      return kStop;
    case 42:
      outTextf(cmd->outputStream, 8362, cmd->commandName, KeywordOf(bad), PvrDevTypeString(devType));
      return kStop;
    case 41:
      outTextf(cmd->outputStream, 8366, cmd->commandName, KeywordOf(bad));
      return kStop;
    case 43:
      if (!update) return kInternal;
      outTextf(cmd->outputStream, 8365, cmd->commandName, KeywordOf(bad));
      return kStop;
    default:
      return kInternal;
  }
}

}  // namespace

int pvrParseDefineDevClass(admCmdDesc* cmd, int32_t, DevClassAttrib* items, int capacity, int* count, int* out) {
  if (cmd == nullptr || count == nullptr) return kInternal;
  if (out != nullptr) *out = 0;
  // The type -1 means unknown. A FORMAT without DEVTYPE is therefore refused inside Run with 8366,
  // and message 8361 below is for a command with neither.
  Parser parser(cmd, items, capacity, -1);
  int rc = parser.Run(count, out);
  if (rc != kOk) return rc;
  if (!parser.DevTypeGiven()) {
    outTextf(cmd->outputStream, 8361, cmd->commandName);
    return kStop;
  }
  int devType = parser.DevType();
  int bad = 0;
  rc = PvrValidateAttribs(devType, nullptr, items, count, &bad);
  return ValidationAnswer(cmd, rc, devType, bad, false);
}

namespace {
// The device-type changes an update may make.
bool ChangeAllowed(int from, int to, int format) {
  if (from == to) return true;
  // The format is compared as unsigned, because an int32_t holds this bit pattern as a negative
  // number.
  if (from == DEVTYPE_RETIRED || from == DEVTYPE_RETIRED_OLD)
    return to == DEVTYPE_ECARTRIDGE || (to == DEVTYPE_DLT && static_cast<uint32_t>(format) == 0x80000000u);
  if (from == DEVTYPE_GENERICTAPE)
    return to == DEVTYPE_ECARTRIDGE || to == DEVTYPE_DLT || to == DEVTYPE_8MM || to == DEVTYPE_4MM ||
           to == DEVTYPE_QIC || to == DEVTYPE_DTF || to == DEVTYPE_LTO || to == DEVTYPE_LTO_OTHER;
  return false;
}
}  // namespace

int pvrParseUpdateDevClass(admCmdDesc* cmd, int32_t classId, DevClassAttrib* items, int capacity, int* count,
                           int* out) {
  if (cmd == nullptr || count == nullptr || pvrVars() == nullptr) return kInternal;
  if (out != nullptr) *out = 0;
  pvr::VarsLock lock;
  pvrClassDesc* cls = PvrFindActiveDevClass(classId);
  if (cls == nullptr) {
    OUT_DIAG("Device class %d not found.~", classId);
    return kInternal;
  }
  pvr::LatchShared(cls);
  // Releases the latch on each return path. It is declared after lock and so destroyed before it,
  // which lets the latch go while the mutex is still held.
  struct Unlatch {
    pvrClassDesc* c;
    ~Unlatch() { pvr::Unlatch(c); }
  } unlatch{cls};
  // Starting from the class's own type lets a FORMAT be checked without DEVTYPE, unless that type
  // is retired.
  Parser parser(cmd, items, capacity, cls->devType);
  int rc = parser.Run(count, out);
  if (rc != kOk) return rc;
  int devType = parser.DevType();
  if (parser.DevTypeGiven() && !ChangeAllowed(cls->devType, devType, cls->format)) {
    outTextf(cmd->outputStream, 8365, cmd->commandName, "DEVTYPE");
    return kStop;
  }
  int bad = 0;
  // The class goes along, where a define passes null, so the service can see the current values
  // beside the new items.
  rc = PvrValidateAttribs(devType, cls, items, count, &bad);
  return ValidationAnswer(cmd, rc, devType, bad, true);
}
