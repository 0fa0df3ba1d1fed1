// Repairs of the device-layer attribute bytes recorded for volumes under
// older format, density or block-size codes: one volume, every volume of a
// 6720, DLT or CARTRIDGE class (reported only, or changed), and the optical
// and WORM classes through the library layer. Tools call the entry points;
// no command dispatches to them.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "sequential/as_int.h"
#include "table/tb.h"
#include "sequential/as_admin.h"

namespace {

constexpr int kLockRefused = 262;
constexpr int kNoMemory = 263;
// The general failure code of these entry points: a transaction that does not begin, or a status
// table that does not open.
constexpr int kFailed = 267;
constexpr int kNoRow = 157;
// Byte positions of two four-byte words inside the attribute bytes: format in bytes 4 to 7, block
// size in bytes 8 to 11. NeedsChange therefore wants at least 8 or 12 bytes.
constexpr size_t kFormatOffset = 4;
constexpr size_t kBlockSizeOffset = 8;
constexpr uint32_t kCartBlockSize = 32760;

// Turns a failed class lookup into 1 and leaves typeName untouched, so callers must test the
// result before they look at the type.
int ClassType(const char* className, int32_t* classId, std::string* typeName) {
  int32_t devType = 0;
  if (pvrGetDevClassAttribs(className, classId, &devType, nullptr, nullptr, nullptr, nullptr) != 0) return 1;
  *typeName = PvrDevTypeString(devType);
  return 0;
}
// Class lookups in this code go through this pointer, so SetClassTypeForTest can replace the
// device layer's answer.
as::ClassTypeFunc gClassType = ClassType;

// Reads four bytes with the most significant first: 00 08 00 00 gives 0x80000. The unsigned
// pointer keeps bytes above 0x7F from being sign-extended, and the caller must have checked that
// at + 4 bytes exist.
uint32_t ReadBig(const std::string& bytes, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
// The inverse of ReadBig: 32760 is 0x7FF8 and is stored as 00 00 7F F8. The string must already
// reach at + 4, as nothing is appended.
void WriteBig(std::string* bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}
// Reads the word in the byte order of the machine; memcpy is used because the position need not be
// aligned for a uint32_t. Only the 6720 kind uses this form. On a little-endian machine 68 is
// stored as 44 00 00 00, which ReadBig would take for 0x44000000, so the two pairs of helpers must
// not be mixed.
uint32_t ReadNative(const std::string& bytes, size_t at) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}
void WriteNative(std::string* bytes, size_t at, uint32_t v) { std::memcpy(&(*bytes)[at], &v, sizeof v); }

// The kinds of repair: which word, when it needs a change, its new value.
enum Kind { kFormat6720, kFormatDlt, kBlockSizeCart };

// Whether the attribute bytes need a change: true with the current and
// the new value of the word.
bool NeedsChange(Kind kind, const std::string& attr, uint32_t* current, uint32_t* next) {
  const size_t at = kind == kBlockSizeCart ? kBlockSizeOffset : kFormatOffset;
  // Attributes too short to hold the word count as needing no change, and the two outputs keep the
  // caller's values.
  if (attr.size() < at + 4) return false;
  switch (kind) {
    case kFormat6720:
      *current = ReadNative(attr, at);
      *next = *current + 2;
      // 68 becomes 70 and 69 becomes 71. Neither result matches the test again, so a second run
      // leaves the volume alone.
      return *current == 68 || *current == 69;
    case kFormatDlt: {
      *current = ReadBig(attr, at);
      // Codes with a single odd-numbered bit set go to 0x80000 (bit 19) and those with an
      // even-numbered one to 0x40000 (bit 18): 0x2000000 is bit 25 and gives 0x80000, 0x1000000 is
      // bit 24 and gives 0x40000. The targets are not in either list, so the change is not applied
      // twice. For other codes next is not set.
      switch (*current) {
        case 0x200000: case 0x2000000: case 0x8000000: case 0x20000000: case 0x80000000: *next = 0x80000; return true;
        case 0x100000: case 0x1000000: case 0x4000000: case 0x10000000: case 0x40000000: *next = 0x40000; return true;
        default: return false;
      }
    }
    case kBlockSizeCart:
      *current = ReadBig(attr, at);
      *next = kCartBlockSize;
      // Every value but 32760 is replaced, whether larger or smaller.
      return *current != kCartBlockSize;
  }
  return false;
}

// Works on its own copy of the bytes and replaces just the four of the word, leaving the rest and
// the length as they were. Call it only after NeedsChange returned true, since that is where the
// length is checked, and pass the same kind so that position and byte order agree.
std::string Changed(Kind kind, std::string attr, uint32_t next) {
  const size_t at = kind == kBlockSizeCart ? kBlockSizeOffset : kFormatOffset;
  if (kind == kFormat6720) WriteNative(&attr, at, next);
  else WriteBig(&attr, at, next);
  return attr;
}

// Column 13 of the volume's status row rewritten: 0 or the table's code.
int WriteAttr(TableHandle* h, int32_t volId, const std::string& attr) {
  // The row carries only the key and the new bytes; the last argument of tbUpdate names the column
  // to be changed.
  ColumnVector row[ST_COLUMNS]{};
  row[ST_VOLID] = tbInt32Column(volId);
  row[ST_VOLATTR] = tbBytesColumn(attr.data(), attr.size());
  return tbUpdate(h, row, ST_VOLATTR);
}

const char* Database(Kind kind) { return kind == kBlockSizeCart ? "VEK database" : "ORVA database"; }

}  // namespace

// Returns the function that was in force, so a test can put it back afterwards; null restores the
// normal lookup.
as::ClassTypeFunc as::SetClassTypeForTest(ClassTypeFunc function) {
  ClassTypeFunc before = gClassType;
  gClassType = function != nullptr ? function : ClassType;
  return before;
}

// Repairs a single volume with the 6720 rule. The device class is not looked up here; the decision
// rests on the format word alone. A null name, an unknown volume and a volume that needs nothing
// all give 0, so the printed text tells them apart, not the result.
int asUpdateVolAttribs(const char* volName) {
  if (volName == nullptr) return 0;
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &t) != 0) return kFailed;
  int32_t volId = 0;
  if (AsStoreGetVolId(t, volName, &volId) != 0 || volId == 0) {
    tmAbort(t);
    OUT_DIAG("Volume %s is not defined in ORVA database.\n", volName);
    return 0;
  }
  // The root is locked before the volume, as everywhere in these files. The exclusive volume lock
  // comes before the read, so the row cannot change under that lock between the test and the
  // update.
  if (AsLockVolRoot(t, AS_IX) != 0 || AsLockVolId(t, volId, AS_X) != 0) {
    tmAbort(t);
    return kLockRefused;
  }
  TableHandle* h = nullptr;
  if (as::Open(t, kAsVolStatus, &h) != 0) {
    tmAbort(t);
    return kFailed;
  }
  as::StatusRow st;
  if (st.Read(h, volId, false) != 0) {
    tmAbort(t);
    return kNoRow;
  }
  // The bytes are copied out of the row, and Changed builds the new value from this copy.
  const std::string attr = st.row.Text(ST_VOLATTR);
  uint32_t current = 0, next = 0;
  if (!attr.empty() && NeedsChange(kFormat6720, attr, &current, &next)) {
    int rc = WriteAttr(h, volId, Changed(kFormat6720, attr, next));
    if (rc != 0) {
      tmAbort(t);
      return as::ChangeFailure(__FILE__, __LINE__, 103, rc, kAsVolStatus);
    }
    OUT_DIAG("Volume %s has been successfully updated.\n", volName);
  } else {
    OUT_DIAG("No change required for volume %s.\n", volName);
  }
  // Also reached when nothing was changed, so that the transaction and its locks end on this path
  // too.
  return as::EndOwnTxn(__FILE__, __LINE__, t);
}

namespace {

// Checks the class type, lists the volumes in one short transaction and then treats each volume in
// a transaction of its own, so trouble with one volume costs only that volume. With change 0 it
// only reports. Many refusals and per-volume errors are printed and still end in 0; other results
// come from the setup steps or from a transaction that cannot begin.
int UpdateClassVolumes(Kind kind, const char* className, int change) {
  // Both tables are indexed by Kind, so their order must follow the enum.
  static const char* const kRequired[] = {"6720", "DLT", "CARTRIDGE"};
  static const char* const kShort[] = {"6720 device type", "DLT device type", "CART device type"};
  if (className == nullptr) return 0;
  int32_t classId = 0;
  std::string type;
  if (gClassType(className, &classId, &type) != 0) {
    OUT_DIAG("Class %s is not defined.\n", className);
    return 0;
  }
  if (type != kRequired[kind]) {
    OUT_DIAG("Device type of specified class is %s. This command can be applied only to classes with %s.\n",
             type.c_str(), kShort[kind]);
    return 0;
  }
  // The class in the catalogue and the names of its volumes.
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &t) != 0) return kFailed;
  int32_t storedId = 0;
  if (AsStoreGetClassId(t, className, &storedId, sLock) != 0) {
    tmAbort(t);
    OUT_DIAG("Class %s is not defined in ORVA database\n.", className);
    return 0;
  }
  char** names = nullptr;
  // Asks for one class, by the id read from the catalogue and not the classId that gClassType
  // filled in. The result is a null-terminated list released with a single PK_FREE, unlike the
  // name lists of the scratch code, where each name is freed too.
  int rc = AsStoreGetVolListForDevClass(t, &storedId, 1, &names);
  if (rc != 0) {
    tmAbort(t);
    return kNoMemory;
  }
  // Ended before the loop so that each volume can have its own transaction. The names outlive it
  // and must be freed on every way out from here.
  rc = as::EndOwnTxn(__FILE__, __LINE__, t);
  if (rc != 0) {
    if (names != nullptr) PK_FREE(names);
    return rc;
  }
  int counted = 0;
  for (int i = 0; names != nullptr && names[i] != nullptr; ++i) {
    const char* name = names[i];
    // Failing to begin a transaction ends the whole run, whereas the later errors in the loop only
    // skip a volume. Volumes committed earlier keep their change.
    if (tmBeginNamed(__FILE__, __LINE__, &t) != 0) {
      PK_FREE(names);
      return kFailed;
    }
    int32_t volId = 0;
    if (AsStoreGetVolId(t, name, &volId) != 0 || volId == 0) {
      OUT_DIAG("Error obtaining volume ID for volume %s.\n", name);
      tmAbort(t);
      continue;
    }
    // A report needs only shared locks and so does not shut out other readers; a change needs the
    // exclusive volume lock, with the matching intent lock on the root.
    const int mode = change != 0 ? AS_X : AS_S;
    if (AsLockVolRoot(t, change != 0 ? AS_IX : AS_IS) != 0 || AsLockVolId(t, volId, mode) != 0) {
      OUT_DIAG("Error locking volume %s.\n", name);
      tmAbort(t);
      continue;
    }
    TableHandle* h = nullptr;
    if (tbOpen(t, kAsVolStatus, &h) != 0) {
      outMsgf(101, __FILE__, __LINE__, 0, kAsVolStatus);
      OUT_DIAG("Error openning volume status table for volume %s.\n", name);
      tmAbort(t);
      continue;
    }
    as::StatusRow st;
    if (st.Read(h, volId, false) != 0) {
      OUT_DIAG("Error reading a record for volume %s.\n", name);
      tmAbort(t);
      continue;
    }
    const std::string attr = st.row.Text(ST_VOLATTR);
    uint32_t current = 0, next = 0;
    if (!attr.empty() && NeedsChange(kind, attr, &current, &next)) {
      if (change != 0) {
        rc = WriteAttr(h, volId, Changed(kind, attr, next));
        if (rc != 0) {
          // The return value is not used because the loop goes on with the next volume; this one
          // is aborted and not counted.
          as::ChangeFailure(__FILE__, __LINE__, 103, rc, kAsVolStatus);
          tmAbort(t);
          continue;
        }
        // After a change the DLT and CARTRIDGE messages show the new value, while the report below
        // shows the current one.
        if (kind == kFormatDlt) OUT_DIAG("Volume %s has been successfully updated to format=0x%.8X.\n", name, next);
        else if (kind == kBlockSizeCart)
          OUT_DIAG("Volume %s has been successfully updated to blockSize=%u.\n", name, next);
        else OUT_DIAG("Volume %s has been successfully updated.\n", name);
      } else {
        // The heading is printed only before the first volume listed, so a class with nothing to
        // repair gets just the closing line.
        if (counted == 0) OUT_DIAG("The following volumes need to be updated:\n");
        if (kind == kFormatDlt) OUT_DIAG("%s, format=0x%.8x.\n", name, current);
        else if (kind == kBlockSizeCart) OUT_DIAG("%s, blockSize=%u.\n", name, current);
        else OUT_DIAG("%s\n", name);
      }
      ++counted;
    }
    as::EndOwnTxn(__FILE__, __LINE__, t);
  }
  if (names != nullptr) PK_FREE(names);
  if (counted == 0)
    OUT_DIAG("All volumes in %s device class have correct entries in %s.\n", className, Database(kind));
  else if (change != 0)
    OUT_DIAG("%d volumes have been updated in %s.\n", counted, Database(kind));
  else
    OUT_DIAG("Total: %d volumes need to be updated updated.\n", counted);
  return 0;
}

}  // namespace

// The three class entry points differ only in the kind they pass. A change of 0 lists the volumes,
// any other value rewrites them.
int asUpdateDevClassVol(const char* className, int change) { return UpdateClassVolumes(kFormat6720, className, change); }
int AsUpdateFormatDLT1(const char* className, int change) { return UpdateClassVolumes(kFormatDlt, className, change); }
int AsUpdateBlockSizeCart(const char* className, int change) {
  return UpdateClassVolumes(kBlockSizeCart, className, change);
}

// Runs in three phases: collect the volumes and their attributes, let the library layer correct
// the list with no transaction of this function open, then write the corrected entries back. All
// the writes share one transaction, so a failed update undoes those before it, unlike the class
// repairs above.
int asUpdateOpticalInfo(OutputStream* out, const char* className) {
  int32_t classId = 0;
  std::string type;
  // The order of the tests matters: the name is checked before the lookup uses it, and type is
  // compared only after the lookup succeeded.
  if (className == nullptr || gClassType(className, &classId, &type) != 0 ||
      (type != "OPTICAL" && type != "WORM" && type != "WORM12" && type != "WORM14")) {
    outPrintf(out, "Either unable to obtain information about device class or ~");
    outPrintf(out, "device class %s is not an Optical or WORM device class.~", className != nullptr ? className : "");
    return 0;
  }
  // The volumes of the class and their attributes, read in a transaction
  // that is aborted afterwards.
  asOpticalVolEntry* list = nullptr;
  // Reads the next pointer before freeing the entry and leaves list null, so a further call would
  // do nothing.
  auto freeList = [&] {
    while (list != nullptr) {
      asOpticalVolEntry* next = list->next;
      PK_FREE(list);
      list = next;
    }
  };
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &t) != 0) return kFailed;
  int32_t storedId = 0;
  char** names = nullptr;
  if (AsStoreGetClassId(t, className, &storedId, sLock) != 0 ||
      AsStoreGetVolListForDevClass(t, &storedId, 1, &names) != 0) {
    tmAbort(t);
    if (names != nullptr) PK_FREE(names);
    return kNoMemory;
  }
  // tail points at the link to fill next, first the head and then the last entry's next. Entries
  // thus keep the order of names with no special case for the first.
  asOpticalVolEntry** tail = &list;
  for (int i = 0; names != nullptr && names[i] != nullptr; ++i) {
    int32_t volId = 0;
    if (AsStoreGetVolId(t, names[i], &volId) != 0 || volId == 0) {
      OUT_DIAG("Error obtaining volume ID for volume %s...Skipping volume.\n", names[i]);
      continue;
    }
    if (asTestVolAccessible(t, volId) != 0) {
      TRACE(TR_ASVOL, "Volume access is not ReadWrite or ReadOnly...Skipping volume %s.\n", names[i]);
      continue;
    }
    unsigned char attr[AS_VOLATTR_SIZE] = {};
    // Passed in as the size of the buffer; the value after the call is kept as volAttrLen.
    int length = sizeof attr;
    HiLo64 written{};
    if (asGetVolAttribs(volId, attr, &length, &written) != 0) {
      OUT_DIAG("Error obtaining volume attributes for volume %s...Skipping volume\n", names[i]);
      continue;
    }
    auto* e = static_cast<asOpticalVolEntry*>(PK_ALLOC(sizeof(asOpticalVolEntry)));
    if (e == nullptr) {
      outPrintf(out, "Unable to allocate memory for the list of volumes.~");
      tmAbort(t);
      PK_FREE(names);
      freeList();
      return kNoMemory;
    }
    // Zeroing sets next to null, which ends the list, and clears inLibrary and modified, which the
    // update loop tests.
    std::memset(e, 0, sizeof *e);
    std::snprintf(e->volName, sizeof e->volName, "%s", names[i]);
    e->volId = volId;
    std::memcpy(e->volAttr, attr, sizeof e->volAttr);
    e->volAttrLen = length;
    *tail = e;
    tail = &e->next;
  }
  tmAbort(t);
  if (names != nullptr) PK_FREE(names);

  // The library layer finds the volumes in their library and corrects them.
  AsRoadFixOpticalInfo(out, className, list);

  if (tmBeginNamed(__FILE__, __LINE__, &t) != 0) {
    freeList();
    return kFailed;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kAsVolStatus, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAsVolStatus);
    OUT_DIAG("Error openning volume status table.\n");
    tmAbort(t);
    freeList();
    return kFailed;
  }
  for (asOpticalVolEntry* e = list; e != nullptr; e = e->next) {
    // Both flags were zero when the entry was built, so one the library layer did not mark is
    // skipped. If no library function is installed, the list comes back as it was and nothing is
    // written.
    if (e->inLibrary == 0 || e->modified == 0) {
      TRACE(TR_ASVOL, "Volume %s either not in library or not modified.\n", e->volName);
      continue;
    }
    if (AsLockVolRoot(t, AS_IX) != 0 || AsLockVolId(t, e->volId, AS_X) != 0) {
      OUT_DIAG("Error locking SS universe.\n");
      // The abort also takes back the volumes already updated in this loop, since they share the
      // transaction.
      tmAbort(t);
      freeList();
      return kFailed;
    }
    as::StatusRow st;
    if (st.Read(h, e->volId, false) != 0) {
      OUT_DIAG("Error reading a record for volume %s.\n", e->volName);
      continue;
    }
    if (st.row.Length(ST_VOLATTR) == 0) continue;
    outPrintf(out, "Updating information for volume %s.~", e->volName);
    // A length outside 1 to AS_VOLATTR_SIZE, such as 0 or -1, is replaced by the full size, so the
    // copy never reads beyond the array.
    const int length = e->volAttrLen > 0 && e->volAttrLen <= AS_VOLATTR_SIZE ? e->volAttrLen : AS_VOLATTR_SIZE;
    rc = WriteAttr(h, e->volId, std::string(reinterpret_cast<const char*>(e->volAttr), static_cast<size_t>(length)));
    if (rc != 0) {
      outMsgf(103, __FILE__, __LINE__, rc, kAsVolStatus);
      tmAbort(t);
      freeList();
      // A full database and a full log keep codes of their own; other table errors become the
      // general failure.
      return rc == TB_DB_FULL ? 265 : rc == TB_LOG_FULL ? 264 : kFailed;
    }
  }
  freeList();
  return as::EndOwnTxn(__FILE__, __LINE__, t);
}

// These names only pass their arguments and result through to the repairs above.
int asShowFormat(const char* volName) { return asUpdateVolAttribs(volName); }
int asShowFormatDevClass(const char* className, int change) { return asUpdateDevClassVol(className, change); }
int asShowFormatDLT1(const char* className, int change) { return AsUpdateFormatDLT1(className, change); }
int asShowBlockSizeCart(const char* className, int change) { return AsUpdateBlockSizeCart(className, change); }
int asShowFixOpticalInfo(OutputStream* out, const char* className) { return asUpdateOpticalInfo(out, className); }
