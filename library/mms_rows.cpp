// The rows of "MMS.Libraries" and "MMS.Drives" and their attribute records
// (row to record and record to row), the read of a drive's current row, and
// the DEFINE LIBRARY, DEFINE DRIVE and inventory lines of the device
// configuration file. See library/README.md ("Rows").
#include <cctype>
#include <cstring>
#include <string>

#include "device/pvr_platform.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "library/mm_int.h"
#include "table/tb.h"

namespace {

// Turns rows of the two tables into attribute records and back, and turns rows into lines of a
// configuration file. Columns are addressed by fixed position, so a number must mean the same in
// the reader, the inserter and the line builder of its table. A record's present bits carry the
// null state: the readers set a bit for a filled column, and the inserters fill an optional column
// when its bit is set. The line builders bypass the records and work on the raw rows that
// ScanTable hands them one at a time.
constexpr const char* kLibraries = "MMS.Libraries";
constexpr const char* kDrives = "MMS.Drives";

bool Present(const ColumnVector& c) { return c.type != TB_COL_NULL; }
// A null column, a column of another type and a null pointer all give an empty string, so callers
// need no test first. The length comes from the value field, so the text needs no terminating
// zero.
std::string Text(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return std::string();
  return std::string(static_cast<const char*>(c.pointer), c.value);
}
// A column's text copied cut to fit, as StrCopyCut does.
void CopyText(char* target, size_t size, const std::string& text) { StrCopyCut(target, size, text.c_str()); }

// The two full conditions keep codes of their own and cause no message here, so a caller can tell
// them from other failures. Any other code is logged as message 102 with the table name and
// becomes MMS_RC_INTERNAL.
int InsertCode(int rc, const char* table) {
  if (rc == TB_DB_FULL) return MMS_RC_DB_FULL;
  if (rc == TB_LOG_FULL) return MMS_RC_LOG_FULL;
  outMsgf(102, __FILE__, __LINE__, rc, table);
  return MMS_RC_INTERNAL;
}

// Packs the local date into the caller's buffer, which must hold PACKED_DATE_LENGTH bytes. The
// inserters declare that buffer in their own frame, so it is still alive when tbInsert gets the
// row.
ColumnVector DateColumn(unsigned char* bytes) {
  PackedDate now{};
  LocalDate(&now);
  DateToBytes(now, bytes);
  return tbBytesColumn(bytes, PACKED_DATE_LENGTH);
}

}  // namespace

// ---------------------------------------------------------------------------
// Library rows
// ---------------------------------------------------------------------------

void GetLibAttribs(MmsLibAttribs* a, const ColumnVector* row) {
  // Clearing the record first gives fields without a stored value a zero or an empty text, and
  // starts deviceCount at 0 for the loop below.
  std::memset(a, 0, sizeof *a);
  a->present = MMS_LA_LIBTYPE;
  a->libType = tbIntColumn(row[1], 0);
  // The legacy line type is folded into the legacy type, so users of the record meet one value.
  // LibLine and MmsWriteLibInventory repeat the step because they read the raw row.
  if (a->libType == MMS_LIBTYPE_LEGACY_LINE) a->libType = MMS_LIBTYPE_LEGACY;
  if (Present(row[2])) {
    std::string list = Text(row[2]);
    a->present |= MMS_LA_DEVICES;
    size_t start = 0;
    // Splits the list at commas and drops empty items: "d1,,d2" gives d1, an empty item at start
    // 3, then d2 from start 4. A trailing comma leaves start equal to the size, which substr still
    // accepts, and the loop ends on the empty item. Names beyond MMS_MAX_AUTO_DEVICES are left out
    // without a message.
    while (a->deviceCount < MMS_MAX_AUTO_DEVICES && start <= list.size()) {
      size_t comma = list.find(',', start);
      std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!item.empty()) CopyText(a->devices[a->deviceCount++], sizeof a->devices[0], item);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (Present(row[9])) {
    a->present |= MMS_LA_ACSID;
    a->acsId = tbIntColumn(row[9], 0);
  }
  if (Present(row[3])) {
    a->present |= MMS_LA_OLDCATEGORY;
    a->oldCategory = static_cast<uint16_t>(tbIntColumn(row[3], 0));
  }
  if (Present(row[20])) {
    a->present |= MMS_LA_SCRATCHCAT;
    a->scratchCategory = static_cast<uint16_t>(tbIntColumn(row[20], 0));
  }
  if (Present(row[4])) {
    a->present |= MMS_LA_PRIVATECAT;
    a->privateCategory = static_cast<uint16_t>(tbIntColumn(row[4], 0));
  }
  if (Present(row[8])) {
    a->present |= MMS_LA_EXTMANAGER;
    CopyText(a->externalManager, sizeof a->externalManager, Text(row[8]));
  }
  if (Present(row[10])) {
    a->present |= MMS_LA_MEDIATYPE;
    CopyText(a->mediaType, sizeof a->mediaType, Text(row[10]));
  }
  if (Present(row[11])) {
    a->present |= MMS_LA_SHARED;
    // Only a stored 1 counts as on; any other number gives 0. Columns 14 and 15 follow the same
    // rule.
    a->shared = tbIntColumn(row[11], 0) == 1 ? 1 : 0;
  }
  if (Present(row[12])) {
    a->present |= MMS_LA_PRIMARY;
    CopyText(a->primaryLibManager, sizeof a->primaryLibManager, Text(row[12]));
  }
  if (Present(row[13])) {
    a->present |= MMS_LA_SECONDARY;
    CopyText(a->secondaryLibManager, sizeof a->secondaryLibManager, Text(row[13]));
  }
  if (Present(row[14])) {
    a->present |= MMS_LA_LANFREE;
    a->lanFree = tbIntColumn(row[14], 0) == 1 ? 1 : 0;
  }
  if (Present(row[15])) {
    a->present |= MMS_LA_OBEYMOUNTRET;
    a->obeyMountRetention = tbIntColumn(row[15], 0) == 1 ? 1 : 0;
  }
  if (Present(row[16])) {
    a->present |= MMS_LA_WWN;
    CopyText(a->wwn, sizeof a->wwn, Text(row[16]));
  }
  if (Present(row[17])) {
    a->present |= MMS_LA_SERIAL;
    CopyText(a->serial, sizeof a->serial, Text(row[17]));
  }
  if (Present(row[18])) {
    a->present |= MMS_LA_AUTOLABEL;
    // Kept as a number and not reduced to 0 or 1, because LibLine tells three states apart: 1 is
    // YES, 2 is OVERWRITE and the rest NO.
    a->autoLabel = static_cast<uint8_t>(tbIntColumn(row[18], 0));
  }
}

// Name, type, date and administrator are set in any case, the optional columns only when their
// present bit is on. A column not set goes to tbInsert as the array's initialiser left it. A null
// administrator becomes an empty text.
int InsertLibRow(TableHandle* h, const char* library, const MmsLibAttribs* a, const char* administrator) {
  ColumnVector row[MMS_LIB_COLUMNS] = {};
  unsigned char date[PACKED_DATE_LENGTH];
  row[0] = tbStringColumn(library);
  row[1] = tbInt32Column(a->libType);
  row[5] = DateColumn(date);
  row[6] = tbStringColumn(administrator != nullptr ? administrator : "");
  if (a->present & MMS_LA_OLDCATEGORY) row[3] = tbInt32Column(a->oldCategory);
  if (a->present & MMS_LA_PRIVATECAT) row[4] = tbInt32Column(a->privateCategory);
  if (a->present & MMS_LA_EXTMANAGER) row[8] = tbStringColumn(a->externalManager);
  if (a->present & MMS_LA_ACSID) row[9] = tbInt32Column(a->acsId);
  if (a->present & MMS_LA_MEDIATYPE) row[10] = tbStringColumn(a->mediaType);
  if (a->present & MMS_LA_SHARED) row[11] = tbInt8Column(a->shared);
  if (a->present & MMS_LA_PRIMARY) row[12] = tbStringColumn(a->primaryLibManager);
  if (a->present & MMS_LA_SECONDARY) row[13] = tbStringColumn(a->secondaryLibManager);
  if (a->present & MMS_LA_LANFREE) row[14] = tbInt8Column(a->lanFree);
  if (a->present & MMS_LA_OBEYMOUNTRET) row[15] = tbInt8Column(a->obeyMountRetention);
  if (a->present & MMS_LA_WWN) row[16] = tbStringColumn(a->wwn);
  if (a->present & MMS_LA_SERIAL) row[17] = tbStringColumn(a->serial);
  if (a->present & MMS_LA_AUTOLABEL) row[18] = tbInt8Column(a->autoLabel);
  if (a->present & MMS_LA_SCRATCHCAT) row[20] = tbInt32Column(a->scratchCategory);
  int rc = tbInsert(h, row);
  return rc == 0 ? 0 : InsertCode(rc, kLibraries);
}

// ---------------------------------------------------------------------------
// Drive rows
// ---------------------------------------------------------------------------

void GetDriveAttribs(MmsDriveAttrs* a, const ColumnVector* row) {
  std::memset(a, 0, sizeof *a);
  // Set after the clearing, so that a drive without a stored inquiry type reads 127 and not 0. The
  // conversion of column 20 falls back to the same number.
  a->inquiryDevType = 127;
  if (Present(row[2])) {
    a->present |= MMS_DA_DEVICE;
    CopyText(a->device, sizeof a->device, Text(row[2]));
  }
  a->devType = tbIntColumn(row[3], 0);
  a->model = tbIntColumn(row[4], 0);
  // The format words come straight from the value field, not through tbIntColumn. InsertDriveRow
  // is the counterpart and passes each word as the second argument of tbInt64Column. A null column
  // leaves 0.
  if (Present(row[14])) a->readFormats = row[14].value;
  if (Present(row[15])) a->writeFormats = row[15].value;
  // The record gets an element number or an ACS id, never both: when column 5 is filled, column 9
  // is not looked at.
  if (Present(row[5])) {
    a->present |= MMS_DA_ELEMENT;
    a->element = static_cast<uint16_t>(tbIntColumn(row[5], 0));
  } else if (Present(row[9])) {
    a->present |= MMS_DA_ACSID;
    std::string text = Text(row[9]);
    CopyText(a->acsText, sizeof a->acsText, text);
    int v[4] = {0, 0, 0, 0};
    // Numbers missing at the end keep the 0 of the array, so "0,1,2" gives 0, 1, 2, 0.
    // InsertDriveRow stores acsText and not these numbers, so a change to the numbers alone does
    // not reach the table.
    std::sscanf(a->acsText, "%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3]);
    for (int i = 0; i < 4; ++i) a->acsDriveId[i] = v[i];
  }
  // The bit is set even for a null column, because null has a meaning here: the drive counts as
  // online.
  a->present |= MMS_DA_ONLINE;
  a->online = Present(row[8]) ? tbIntColumn(row[8], 1) : 1;
  if (Present(row[10])) {
    a->present |= MMS_DA_CLEANFREQ;
    a->cleanFreq = tbIntColumn(row[10], 0);
  }
  if (Present(row[11])) {
    a->present |= MMS_DA_BYTESPROC;
    a->bytesProc = tbIntColumn(row[11], 0);
  }
  if (Present(row[12])) {
    a->present |= MMS_DA_ALLOCATED;
    CopyText(a->allocatedTo, sizeof a->allocatedTo, Text(row[12]).substr(0, 64));
  }
  if (Present(row[13])) {
    a->present |= MMS_DA_OWNERVOL;
    CopyText(a->ownerVolume, sizeof a->ownerVolume, Text(row[13]).substr(0, 4096));
  }
  // There is no present bit for this field. Zero stands for no value, and InsertDriveRow writes
  // the column only for another number.
  a->spare = tbIntColumn(row[16], 0);
  if (Present(row[17])) {
    a->present |= MMS_DA_WWN;
    CopyText(a->wwn, sizeof a->wwn, Text(row[17]));
  }
  if (Present(row[18])) {
    a->present |= MMS_DA_SERIAL;
    CopyText(a->serial, sizeof a->serial, Text(row[18]));
  }
  if (Present(row[19])) {
    a->present |= MMS_DA_INQUIRY;
    CopyText(a->inquiryString, sizeof a->inquiryString, Text(row[19]));
  }
  if (Present(row[20])) a->inquiryDevType = static_cast<uint8_t>(tbIntColumn(row[20], 127));
}

// Type, model, online state and both format words are stored without a look at the present bits,
// so the caller must have set them. With both the element and the ACS bit on, both columns are
// written, but GetDriveAttribs would then return only the element.
int InsertDriveRow(TableHandle* h, const char* library, const char* drive, const MmsDriveAttrs* a,
                   const char* administrator) {
  ColumnVector row[MMS_DRIVE_COLUMNS] = {};
  unsigned char date[PACKED_DATE_LENGTH];
  row[0] = tbStringColumn(library);
  row[1] = tbStringColumn(drive);
  row[3] = tbInt32Column(a->devType);
  row[4] = tbInt32Column(a->model);
  if (a->present & MMS_DA_ELEMENT) row[5] = tbInt16Column(a->element);
  row[6] = DateColumn(date);
  row[7] = tbStringColumn(administrator != nullptr ? administrator : "");
  // Any nonzero state is stored as 1, since DriveLine writes ONLINE=Yes for a 1 alone.
  row[8] = tbInt32Column(a->online != 0 ? 1 : 0);
  if (a->present & MMS_DA_ACSID) row[9] = tbStringColumn(a->acsText);
  if (a->present & MMS_DA_CLEANFREQ) row[10] = tbInt32Column(a->cleanFreq);
  if (a->present & MMS_DA_BYTESPROC) row[11] = tbInt32Column(a->bytesProc);
  row[14] = tbInt64Column(0, a->readFormats);
  row[15] = tbInt64Column(0, a->writeFormats);
  if (a->spare != 0) row[16] = tbInt32Column(a->spare);
  if (a->present & MMS_DA_WWN) row[17] = tbStringColumn(a->wwn);
  if (a->present & MMS_DA_SERIAL) row[18] = tbStringColumn(a->serial);
  // One bit covers both columns, so the device type is stored only together with the inquiry
  // string.
  if (a->present & MMS_DA_INQUIRY) {
    row[19] = tbStringColumn(a->inquiryString);
    row[20] = tbInt8Column(a->inquiryDevType);
  }
  int rc = tbInsert(h, row);
  return rc == 0 ? 0 : InsertCode(rc, kDrives);
}

// The two names go into the first two columns as the key of the fetch. A failed open and a failed
// fetch both end as MMS_RC_INTERNAL, with the record left untouched.
int MmsFetchCurrentDriveAttribs(tmTxnDesc* t, const char* library, const char* drive, MmsDriveAttrs* a) {
  TableHandle* h = nullptr;
  ColumnVector row[MMS_DRIVE_COLUMNS] = {};
  row[0] = tbStringColumn(library);
  row[1] = tbStringColumn(drive);
  char buffer[TB_ROW_BUFFER_SIZE];
  if (tbOpen(t, kDrives, &h) != 0 || tbFetch(h, row, buffer, sizeof buffer) != 0) {
    OUT_DIAG("Unable to fetch row; drive=%s, library=%s.~", drive, library);
    return MMS_RC_INTERNAL;
  }
  GetDriveAttribs(a, row);
  return 0;
}

// ---------------------------------------------------------------------------
// Device configuration lines
// ---------------------------------------------------------------------------

namespace {

// A null file counts as zero bytes written and so fails like a short write. The byte count grows
// only after the whole line was accepted, so it never includes a partly written one.
int WriteLine(const std::string& line, FILE* file, uint64_t* byteCount) {
  size_t written = file != nullptr ? std::fwrite(line.data(), 1, line.size(), file) : 0;
  if (written != line.size()) {
    OUT_DIAG("Error Writing to output File.~");
    return MMS_RC_WRITE_FAILED;
  }
  if (byteCount != nullptr) *byteCount += line.size();
  return 0;
}

std::string LibLine(const ColumnVector* row) {
  int type = tbIntColumn(row[1], 0);
  if (type == MMS_LIBTYPE_LEGACY_LINE) type = MMS_LIBTYPE_LEGACY;
  std::string line = "DEFINE LIBRARY " + Text(row[0]) + " LIBTYPE=" + MmsLibTypeString(type);
  if (Present(row[9])) line += " ACSID=" + std::to_string(tbIntColumn(row[9], 0));
  // The cast makes a category held as a negative number come out unsigned: -256 is printed as
  // 65280.
  if (Present(row[4])) line += " PRIVATECATEGORY=" + std::to_string(static_cast<uint16_t>(tbIntColumn(row[4], 0)));
  if (Present(row[20])) line += " SCRATCHCATEGORY=" + std::to_string(static_cast<uint16_t>(tbIntColumn(row[20], 0)));
  // The length is tested too, because a filled column of length 0 would give a keyword without a
  // value.
  if (Present(row[8]) && row[8].value > 0) line += " EXTERNALMANAGER=\"" + Text(row[8]) + "\"";
  if (Present(row[10]) && row[10].value > 0) line += " MEDIATYPE=\"" + Text(row[10]) + "\"";
  const struct {
    int column;
    const char* keyword;
  } kTexts[] = {{12, "PRIMARYLIBMANAGER"}, {13, "SECONDARYLIBMANAGER"}, {16, "WWN"}, {17, "SERIAL"}};
  for (const auto& k : kTexts)
    if (Present(row[k.column]) && row[k.column].value > 0) line += std::string(" ") + k.keyword + "=" + Text(row[k.column]);
  // These two types state sharing either way, so a null column is written as SHARED=NO.
  if (type == MMS_LIBTYPE_SCSI || type == MMS_LIBTYPE_661X)
    line += tbIntColumn(row[11], 0) == 1 ? " SHARED=YES" : " SHARED=NO";
  // A shared FILE library (that of a shared FILE class) stays shared when
  // the line is read.
  if (type == MMS_LIBTYPE_FILE && tbIntColumn(row[11], 0) == 1) line += " SHARED=YES";
  if (type == MMS_LIBTYPE_EXTERNAL) {
    line += tbIntColumn(row[14], 0) == 1 ? " LANFREE=YES" : " LANFREE=NO";
    line += tbIntColumn(row[15], 0) == 1 ? " OBEYMOUNTRETENTION=YES" : " OBEYMOUNTRETENTION=NO";
  }
  if (type == MMS_LIBTYPE_SCSI && Present(row[18])) {
    int v = tbIntColumn(row[18], 0);
    line += v == 1 ? " AUTOLABEL=YES" : v == 2 ? " AUTOLABEL=OVERWRITE" : " AUTOLABEL=NO";
  }
  return line + "\n";
}

std::string DriveLine(const ColumnVector* row) {
  std::string line = "DEFINE DRIVE " + Text(row[0]) + " " + Text(row[1]);
  // The element number wins over the ACS id, as in GetDriveAttribs.
  if (Present(row[5])) line += " ELEMENT=" + std::to_string(static_cast<uint16_t>(tbIntColumn(row[5], 0)));
  else if (Present(row[9]) && row[9].value > 0) line += " ACSDRVID=" + Text(row[9]);
  line += tbIntColumn(row[8], 1) == 1 ? " ONLINE=Yes" : " ONLINE=No";
  if (Present(row[17]) && row[17].value > 0) line += " WWN=" + Text(row[17]);
  if (Present(row[18]) && row[18].value > 0) line += " SERIAL=" + Text(row[18]);
  return line + "\n";
}

// Scans a table under the shared universe lock and hands each row to `each`
// until one fails (mm::ScanTable).
template <typename Each>
int ScanRows(tmTxnDesc* t, const char* table, int, Each each) {
  // The column count the callers pass is an unnamed parameter and has no effect; ScanTable sizes
  // the row itself.
  return mm::ScanTable(t, table, each);
}

}  // namespace

// The callback steers the scan by the sign of its result. A negative value stops it and is
// returned as its positive counterpart; zero or more lets it go on, and the value from the last
// row becomes the result. An empty table gives 0.
int mm::ScanTable(tmTxnDesc* t, const char* table, const std::function<int(const ColumnVector* row)>& each,
                  bool lockUniverse) {
  if (lockUniverse && mm::Neighbours().lockUniverse(t, 3) != 0) return MMS_RC_NO_UNIVERSE;
  TableHandle* h = nullptr;
  int rc = tbOpen(t, table, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    return MMS_RC_INTERNAL;
  }
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, table);
    return MMS_RC_INTERNAL;
  }
  char buffer[TB_ROW_BUFFER_SIZE];
  int result = 0;
  for (;;) {
    // A fresh row for each fetch keeps columns of the previous row from showing through. The drive
    // table's column count is used for both tables, so it must not be smaller than that of the
    // library table.
    ColumnVector row[MMS_DRIVE_COLUMNS] = {};
    rc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return result;
    if (rc != 0) {
      outMsgf(105, __FILE__, __LINE__, table);
      return MMS_RC_INTERNAL;
    }
    int r = each(row);
    if (r < 0) return -r;
    result = r;
  }
}

int MmsWriteLibs(tmTxnDesc* t, FILE* file, uint64_t* byteCount) {
  return ScanRows(t, kLibraries, MMS_LIB_COLUMNS, [&](const ColumnVector* row) -> int {
    std::string line = LibLine(row);
    // The newline is not counted, so a line of exactly MMS_DEVCONFIG_LINE_MAX characters is still
    // written. Returning 0 for a longer one skips that library and keeps the scan going.
    if (line.size() - 1 > MMS_DEVCONFIG_LINE_MAX) {
      // The device configuration reader takes no longer line.
      OUT_DIAG("The DEFINE LIBRARY line of library %s is longer than %d characters; it is not written.~",
               Text(row[0]).c_str(), static_cast<int>(MMS_DEVCONFIG_LINE_MAX));
      return 0;
    }
    int rc = WriteLine(line, file, byteCount);
    return rc != 0 ? -rc : 0;
  });
}

int MmsWriteDrives(tmTxnDesc* t, FILE* file, uint64_t* byteCount) {
  return ScanRows(t, kDrives, MMS_DRIVE_COLUMNS, [&](const ColumnVector* row) -> int {
    int rc = WriteLine(DriveLine(row), file, byteCount);
    // Negated so that ScanTable stops at the first failed write and gives the caller the positive
    // code back.
    return rc != 0 ? -rc : 0;
  });
}

int MmsWriteLibInventory(tmTxnDesc* t, FILE* file, uint64_t* byteCount) {
  return ScanRows(t, kLibraries, MMS_LIB_COLUMNS, [&](const ColumnVector* row) -> int {
    int type = tbIntColumn(row[1], 0);
    if (type == MMS_LIBTYPE_LEGACY_LINE) type = MMS_LIBTYPE_LEGACY;
    std::string name = Text(row[0]);
    int rc = MmsLtsWriteLibInventory(type, name.c_str(), t, file, byteCount);
    // A library type without inventory support is passed over as a success. Other codes are logged
    // and returned with their sign unchanged, so a positive one does not stop the scan.
    if (rc == MMS_RC_NOT_SUPPORTED) return 0;
    if (rc != 0) OUT_DIAG("Error writing library %s's inventory records; rc=%d.~", name.c_str(), rc);
    return rc;
  });
}

// Finds the library type from the word, ignoring case, and hands the line to the reader for that
// type. A null word is treated as an empty one. An unknown word and a type the platform lacks
// share one message and return 3, before the line is looked at.
int MmsReadLibInventory(const char* line, const char* libTypeWord) {
  std::string word = libTypeWord != nullptr ? libTypeWord : "";
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* keyword;
    int minimum;
    int libType;
  } kTypes[] = {{"MANUAL", 3, MMS_LIBTYPE_MANUAL}, {"SCSI", 4, MMS_LIBTYPE_SCSI},     {"661X", 4, MMS_LIBTYPE_661X},
                {"EXTERNAL", 3, MMS_LIBTYPE_EXTERNAL}, {"ACSLS", 5, MMS_LIBTYPE_ACSLS}, {"RSM", 3, MMS_LIBTYPE_RSM},
                {"SHARED", 5, MMS_LIBTYPE_SHARED}, {"FILE", 4, MMS_LIBTYPE_FILE}};
  int libType = -1;
  for (const auto& t : kTypes)
    if (Abbrev(word.c_str(), t.keyword, t.minimum) != 0) {
      libType = t.libType;
      break;
    }
  if (libType < 0 || PvrPlatformSupportsLibType(libType) == 0) {
    OUT_DIAG("Unsupported library %s for local platform.~", word.c_str());
    return 3;
  }
  int rc = MmsLtsReadLibInventory(line, libType);
  // Inventory lines for a type that keeps none are skipped as a success, matching
  // MmsWriteLibInventory.
  if (rc == MMS_RC_NOT_SUPPORTED) return 0;
  if (rc != 0) OUT_DIAG("Error reading library inventory records; rc=%d.~", rc);
  return rc;
}
