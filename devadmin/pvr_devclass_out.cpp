// The output forms of a device class, all built from its catalogue row as
// the storage services' class query reads it: QUERY DEVCLASS, the SQL table
// DEVCLASSES, the DEFINE DEVCLASS line of the device configuration file and
// the device-class stanza of the recovery plan file. Each turns the
// attribute list into fixed fields through the device type's ExtractAttribs
// service with the type's defaults. See devadmin/README.md ("Device-class
// output").
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "devadmin/devadmin.h"
#include "device/pvr_calls.h"
#include "device/pvr_locks.h"
#include "device/pvr_platform.h"
#include "kernel/out.h"
#include "kernel/sqltab.h"
#include "kernel/tr.h"
#include "library/mm.h"
#include "storage/ss.h"

namespace {

// Device type given to the random-access class, which has no attribute list; FindDevTypeOutput
// does not look it up in the support table.
constexpr int kDiskDevType = 999;

// ---------------------------------------------------------------------------
// Output names
// ---------------------------------------------------------------------------

struct DevTypeOutput {
  std::string name;
  int code = 0;
};

// File, server and the two retired types have fixed names and codes; the others are folded by
// PvrConvertIfOpenFormat and looked up in the support table. An unknown type and the random-access
// type give an empty name and code 0, which the callers print as a blank or turn into NULL.
DevTypeOutput FindDevTypeOutput(int devType) {
  if (devType == DEVTYPE_FILE) return {"FILE", 4};
  if (devType == DEVTYPE_SERVER) return {"SERVER", 19};
  if (devType == DEVTYPE_RETIRED || devType == DEVTYPE_RETIRED_OLD) return {"OMI_STK", 20};
  int folded = PvrConvertIfOpenFormat(devType);
  const DevSupInfoTable* e = devType == kDiskDevType ? nullptr : MmsDevSupFindEntry(folded);
  if (e == nullptr) {
    TRACE(TR_PVRCLASS, "Could not find entry for %d in the Device Support Table.\n", devType);
    return {};
  }
  return {e->name, e->outputCode};
}

// Finds the name of a format code among the formats of the device type. Format 0, an unknown code
// and an entry with an empty name can all end as \"DRIVE\"; only a nonzero code is traced as not
// found.
std::string FindFormatOutput(int devType, int format) {
  const DevSupInfoTable* e = MmsDevSupFindEntry(PvrConvertIfOpenFormat(devType));
  if (e != nullptr && e->formats != nullptr)
    for (int i = 0; i < e->formatCount; ++i)
      if (static_cast<int>(e->formats[i].code) == format && e->formats[i].name[0] != '\0') return e->formats[i].name;
  if (format != 0) TRACE(TR_PVRCLASS, "Could not find density format %x.  Returning %s.\n", format, "DRIVE");
  return "DRIVE";
}

// Gives a message as plain text for use inside a line or a column. Trailing newlines, blanks and
// tildes are cut, so \"Name~\\n\" becomes \"Name\"; a formatting failure gives an empty string.
std::string MessageText(int number) {
  char text[OUT_MAX_MESSAGE + 1];
  int n = outFmtMsgf(text, number);
  if (n < 0) n = 0;
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '~')) --n;
  return std::string(text, static_cast<size_t>(n));
}

// The high half is widened before the shift; shifted as a 32-bit value it would lose its bits. A
// hi of 1 with a lo of 0 gives 4294967296.
uint64_t U64(HiLo64 v) { return static_cast<uint64_t>(v.hi) << 32 | v.lo; }

// The fields of one row: 0, or 21 when its attribute list has no device
// type. A row without attributes is the random-access class.
struct Row {
  bool random = false;
  DevClassAttrRecord r{};
};

// The common first step of the row-based outputs: they read the fields filled here and test the
// mask with Has. For the random-access class just the device type bit is set, so its other
// attributes come out blank or NULL.
int Extract(const DevClassQuery* q, Row* row) {
  std::memset(&row->r, 0, sizeof row->r);
  if (q->numItems <= 0) {
    row->random = true;
    row->r.devType = kDiskDevType;
    row->r.attrMask = PvrAttrBit(PVR_ATTR_DEVTYPE);
    return 0;
  }
  int32_t devType = PvrFindDevTypeAttrib(q->items, q->numItems);
  if (devType < 0) return 21;
  row->r.devType = devType;
  PvrExtractAttribs(q->items, q->numItems, &row->r, 1);
  // The type found in the list is stored before the extraction and again after it, so the row
  // keeps that value whatever the extraction leaves in the field.
  row->r.devType = devType;
  row->r.attrMask |= PvrAttrBit(PVR_ATTR_DEVTYPE);
  return 0;
}

// Whether an attribute was given is known from its mask bit, not from its value: a mount wait of 0
// can be a real setting.
bool Has(const DevClassAttrRecord& r, int index) { return (r.attrMask & PvrAttrBit(index)) != 0; }

// ESTCAPACITY when set, else MAXCAPACITY when set; 0 when neither.
uint64_t Capacity(const DevClassAttrRecord& r, bool* set) {
  *set = true;
  // A set estimate wins even when it is 0. DefineLine differs here: it goes on to the maximum
  // capacity when the estimate is 0.
  if (Has(r, PVR_ATTR_ESTCAPACITY)) return U64(r.estCapacity);
  if (Has(r, PVR_ATTR_MAXCAPACITY)) return U64(r.maxCapacity);
  *set = false;
  return 0;
}

// The capacity of the DEVCLASSES table: K, M or G, rounded up.
std::string CapacityText(uint64_t v) {
  const uint64_t kK = 1024, kM = 1048576, kG = 1073741824;
  auto up = [](uint64_t value, uint64_t unit) { return value / unit + (value % unit != 0 ? 1 : 0); };
  // The limits lie one smaller unit below the larger one, so that rounding up cannot give 1024M or
  // 1024K. 1072693248 bytes give 1023M, one byte more gives 1G; 1610612736 bytes (1.5 G) give 2G,
  // and 0 gives 0K.
  if (v > kG - kM) return std::to_string(up(v, kG)) + "G";
  if (v > kM - kK) return std::to_string(up(v, kM)) + "M";
  return std::to_string(up(v, kK)) + "K";
}

// The attribute counts for removable-file classes only; the same test serves the command line, the
// plan, the table and the query.
bool TwoSidedShown(const DevClassAttrRecord& r) {
  return r.devType == DEVTYPE_REMOVABLEFILE && Has(r, PVR_ATTR_TWOSIDED);
}

// ---------------------------------------------------------------------------
// The DEFINE DEVCLASS line
// ---------------------------------------------------------------------------

std::string DefineLine(const char* name, const DevClassAttrRecord& r) {
  std::string line = std::string("DEFINE DEVCLASS ") + name;
  line += " DEVTYPE=" + FindDevTypeOutput(r.devType).name;
  if (Has(r, PVR_ATTR_FORMAT)) line += " FORMAT=" + FindFormatOutput(r.devType, r.format);
  // Capacities are written in whole kilobytes: 5368709120 >> 10 gives 5242880K. A zero estimate
  // counts as not given, and then the maximum capacity may be written instead; the line holds at
  // most one of the two.
  if (Has(r, PVR_ATTR_ESTCAPACITY) && U64(r.estCapacity) != 0)
    line += " ESTCAPACITY=" + std::to_string(U64(r.estCapacity) >> 10) + "K";
  else if (Has(r, PVR_ATTR_MAXCAPACITY) && U64(r.maxCapacity) != 0)
    line += " MAXCAPACITY=" + std::to_string(U64(r.maxCapacity) >> 10) + "K";
  if (Has(r, PVR_ATTR_MOUNTLIMIT))
    line += " MOUNTLIMIT=" +
            (r.mountLimit == PVR_MOUNTLIMIT_DRIVES ? std::string("DRIVES") : std::to_string(r.mountLimit));
  if (Has(r, PVR_ATTR_MOUNTWAIT)) line += " MOUNTWAIT=" + std::to_string(r.mountWait);
  if (Has(r, PVR_ATTR_MOUNTRETENTION)) line += " MOUNTRETENTION=" + std::to_string(r.mountRetention);
  // Text attributes need both the mask bit and a value that is not empty; otherwise the keyword
  // would stand in the line with nothing after the equals sign.
  if (Has(r, PVR_ATTR_PREFIX) && r.prefix[0] != '\0') line += std::string(" PREFIX=") + r.prefix;
  if (Has(r, PVR_ATTR_DRIVELETTER) && r.driveLetter[0] != '\0')
    line += std::string(" DRIVELETTER=") + r.driveLetter;
  if (Has(r, PVR_ATTR_LIBRARY) && r.library[0] != '\0') line += std::string(" LIBRARY=") + r.library;
  if (Has(r, PVR_ATTR_DIRECTORY) && r.directory[0] != '\0') {
    // A directory holding a blank is quoted, so that it reads back whole.
    std::string dir = r.directory;
    // A tab or a comma in the directory also leads to quotes: /a,b is written as \"/a,b\".
    line += " DIRECTORY=" + (dir.find_first_of(" \t,") != std::string::npos ? "\"" + dir + "\"" : dir);
  }
  if (TwoSidedShown(r)) line += std::string(" TWOSIDED=") + (r.twoSided != 0 ? "YES" : "NO");
  // A file class with the attribute set always states YES or NO here; for other device types the
  // keyword is left out.
  if (r.devType == DEVTYPE_FILE && Has(r, PVR_ATTR_SHARED)) line += std::string(" SHARED=") + (r.shared == 1 ? "YES" : "NO");
  if (Has(r, PVR_ATTR_SERVERNAME) && r.serverName[0] != '\0') line += std::string(" SERVERNAME=") + r.serverName;
  if (Has(r, PVR_ATTR_RETRYPERIOD)) line += " RETRYPERIOD=" + std::to_string(r.retryPeriod);
  if (Has(r, PVR_ATTR_RETRYINTERVAL)) line += " RETRYINTERVAL=" + std::to_string(r.retryInterval);
  return line + "\n";
}

// ---------------------------------------------------------------------------
// The recovery-plan stanza
// ---------------------------------------------------------------------------

struct PlanItem {
  // Message number of the item's heading; the text is fetched when the stanza is written.
  int heading;
  bool shown;
  std::string value;
};

// Formats through the message services; when they return no text, the plain decimal digits are
// used.
std::string Number(int32_t value) {
  char buffer[32];
  const char* text = outFmtNumber(nullptr, buffer, static_cast<uint32_t>(value), 20, 0);
  return text != nullptr ? text : std::to_string(value);
}

// Builds the stanza's 19 items in print order. Items that the platform hides stay in the list with
// shown false, and an attribute that is not set keeps its heading with an empty value.
std::vector<PlanItem> PlanItems(const DevClassQuery* q, const Row& row) {
  const DevClassAttrRecord& r = row.r;
  std::vector<PlanItem> items;
  auto add = [&](int heading, bool shown, const std::string& value) { items.push_back({heading, shown, value}); };
  add(23173, true, q->name);
  add(23192, true, MessageText(row.random ? 23560 : 23561));
  add(23193, true, Number(q->numPools));
  add(28470, true, FindDevTypeOutput(r.devType).name);
  add(28471, true, Has(r, PVR_ATTR_FORMAT) ? FindFormatOutput(r.devType, r.format) : "");
  bool set = false;
  uint64_t capacity = Capacity(r, &set);
  char megabytes[64] = "";
  // The plan gives the capacity in megabytes as a fraction: 1610612736 bytes are passed on as
  // 1536.0. Without a capacity the buffer stays empty.
  if (set) PvrRecoveryFormatFloat(static_cast<double>(capacity) / 1048576.0, megabytes, 1);
  add(28475, true, megabytes);
  add(28473, true,
      !Has(r, PVR_ATTR_MOUNTLIMIT) ? ""
      : r.mountLimit == PVR_MOUNTLIMIT_DRIVES ? MessageText(29308)
                                              : Number(r.mountLimit));
  add(28472, true, Has(r, PVR_ATTR_MOUNTWAIT) ? Number(r.mountWait) : "");
  add(28474, true, Has(r, PVR_ATTR_MOUNTRETENTION) ? Number(r.mountRetention) : "");
  add(28476, true, Has(r, PVR_ATTR_PREFIX) ? r.prefix : "");
  add(28477, PvrShowDriveOnClassQuery() != 0, Has(r, PVR_ATTR_DRIVELETTER) ? r.driveLetter : "");
  add(28478, true, Has(r, PVR_ATTR_LIBRARY) ? r.library : "");
  add(28479, true, Has(r, PVR_ATTR_DIRECTORY) ? r.directory : "");
  add(23100, true, Has(r, PVR_ATTR_SERVERNAME) ? r.serverName : "");
  add(29311, true, Has(r, PVR_ATTR_RETRYPERIOD) ? Number(r.retryPeriod) : "");
  add(29312, true, Has(r, PVR_ATTR_RETRYINTERVAL) ? Number(r.retryInterval) : "");
  add(29303, PvrShowTwoSidedOnClassQuery() != 0,
      TwoSidedShown(r) ? MessageText(r.twoSided == 1 ? 23401 : 23402) : "");
  add(23187, true, q->admin);
  std::string when;
  PackedDate d = DateFromBytes(q->date);
  // The year is counted from 1900, so 124 is 2024; 0 stands for no date and leaves the value
  // empty.
  if (d.year != 0) {
    char date[64] = "", time[64] = "";
    outFmtDate(nullptr, date, 1900 + d.year, d.mon, d.day);
    outFmtTime(nullptr, time, d.hour, d.min, d.sec);
    when = std::string(date) + " " + time;
  }
  add(23188, true, when);
  return items;
}

// ---------------------------------------------------------------------------
// The DEVCLASSES table
// ---------------------------------------------------------------------------

struct DevClassesCursor {
  // The cursor owns the query record, and pvrDEVCLASSES_Close frees both. `open` is true only
  // while the storage services have the query open, so it decides whether a close call is due.
  DevClassQuery* query;
  tmTxnDesc* transaction;
  bool open;
};

// A null value pointer means that the column is hidden on this platform; the helpers skip it, so
// Fetch need not test each column.
void SqlText(SqlValue* v, const std::string& text) {
  if (v != nullptr) v->vector->FromChar(v, text.data(), static_cast<int>(text.size()));
}
void SqlNull(SqlValue* v) {
  if (v != nullptr) v->vector->SetNull(v);
}
void SqlInt(SqlValue* v, bool set, int32_t value) {
  if (v == nullptr) return;
  if (set) v->vector->SetInteger(v, value);
  else v->vector->SetNull(v);
}
// An empty text is stored as NULL and not as an empty string. `text` is not looked at when `set`
// is false.
void SqlOptionalText(SqlValue* v, bool set, const char* text) {
  if (set && text[0] != '\0') SqlText(v, text);
  else SqlNull(v);
}

int OpenQuery(DevClassesCursor* c) {
  // Clearing the record wipes the state of an earlier query, so that one must be closed first, as
  // Reset does.
  std::memset(c->query, 0, sizeof *c->query);
  c->query->pattern = nullptr;
  if (ssOpenQueryDevClass(c->transaction, c->query) != 0) {
    OUT_DIAG("Error opening Device Class query for DEVCLASSES table.~");
    return SQL_TABLE_FAILURE;
  }
  // Set only after success. Both callers have it false beforehand, so a failed open leaves a
  // cursor that Fetch refuses and Close does not close again.
  c->open = true;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Device configuration line
// ---------------------------------------------------------------------------

int WriteLine(const char* text, FILE* file, HiLo64* bytesWritten) {
  // Both writers go through here. A missing file and a short write both give 44, and the byte
  // count grows only after the whole line has been written.
  const size_t n = std::strlen(text);
  if (file == nullptr || std::fwrite(text, 1, n, file) != n) {
    OUT_DIAG("Error Writing to output File.~");
    return 44;
  }
  if (bytesWritten != nullptr) *bytesWritten = Add64(*bytesWritten, Make64(static_cast<uint32_t>(n)));
  return 0;
}

int pvrWriteDevClass(void*, const DevClassQuery* query, FILE* file, HiLo64* bytesWritten) {
  if (query == nullptr) return 21;
  // A class without attributes is the random-access one. It gets no DEFINE line, and that counts
  // as success.
  if (query->numItems <= 0) return 0;
  Row row;
  if (Extract(query, &row) != 0) return 21;
  return WriteLine(DefineLine(query->name, row.r).c_str(), file, bytesWritten);
}

namespace pvr {
// Makes the file-local capacity format available to other parts of the server.
std::string DevClassCapacityText(uint64_t bytes) { return CapacityText(bytes); }
}  // namespace pvr

// For callers that already hold an extracted record; mask and device type must be filled in. The
// returned line ends with a newline.
std::string pvrDefineDevClassLine(const char* className, const DevClassAttrRecord& record) {
  return DefineLine(className, record);
}

// ---------------------------------------------------------------------------
// Recovery plan
// ---------------------------------------------------------------------------

int pvrRvxPrQueryDevClass(void*, const DevClassQuery* query, FILE* file, HiLo64* bytesWritten) {
  if (query == nullptr) return 21;
  Row row;
  if (Extract(query, &row) != 0) return 21;
  std::vector<PlanItem> items = PlanItems(query, row);
  std::vector<std::string> headers;
  headers.reserve(items.size());
  size_t width = 0;
  for (const PlanItem& item : items) {
    headers.push_back(MessageText(item.heading));
    // The width is taken over all headings, hidden ones too, so the colons stand in the same
    // column whichever items the platform shows.
    width = std::max(width, headers.back().size());
  }
  // The shown indexes are collected first so that the loop below knows the last line, which gets
  // the extra newline that closes the stanza.
  std::vector<size_t> shown;
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].shown) shown.push_back(i);
  for (size_t k = 0; k < shown.size(); ++k) {
    size_t i = shown[k];
    // PlanItems returns 19 items, so the valid indexes are 0 to 18; the limit has to grow with
    // that list.
    if (i > 18) {
      OUT_DIAG("Invalid header index.~");
      continue;
    }
    // Headings are right-aligned: with a width of 20, a heading of 12 characters gets 8 blanks in
    // front.
    std::string line = std::string(width - headers[i].size(), ' ') + headers[i] + ": " + items[i].value + "\n";
    if (k + 1 == shown.size()) line += "\n";
    int rc = WriteLine(line.c_str(), file, bytesWritten);
    // A failed write stops at once; the lines written before it stay in the file and in the byte
    // count.
    if (rc != 0) return rc;
  }
  return 0;
}

// On success `one` is 1, `zero` is 0, and the name and the server flag describe the class. Class
// id 0 means the random-access type, whose name comes out empty. When the class is not found, the
// three numbers are already set but nameOut is untouched.
int pvrRvxPrFindDevTypeOutput(int32_t classId, int* one, int* zero, char* nameOut, int* isServer) {
  if (one == nullptr || zero == nullptr || nameOut == nullptr || isServer == nullptr) {
    OUT_DIAG("Invalid parameter(s) passed to pvrRvxPrFindDevTypeOutput().~");
    return 21;
  }
  *one = 1;
  *zero = 0;
  *isServer = 0;
  int devType = kDiskDevType;
  if (classId != 0) {
    PVRV* v = pvrVars();
    if (v == nullptr) {
      OUT_DIAG("Device class %d not found.~", classId);
      return 21;
    }
    // The lock covers the lookup and the reading of the type; the copy in devType is used after it
    // is released.
    pvr::VarsLock lock;
    pvrClassDesc* c = FindDevClass(classId);
    if (c == nullptr) {
      OUT_DIAG("Device class %d not found.~", classId);
      return 21;
    }
    devType = c->devType;
  }
  // nameOut must have room for 41 bytes: 40 characters and the closing zero.
  std::snprintf(nameOut, 41, "%s", FindDevTypeOutput(devType).name.c_str());
  *isServer = devType == DEVTYPE_SERVER ? 1 : 0;
  return 0;
}

// Returns 1 when the class exists and is of type server, otherwise 0 with the outputs unchanged.
// Either output may be null when it is not wanted.
int pvrRvxPrGetDevSERVERInfo(const char* className, char* serverNameOut, HiLo64* maxCapacity) {
  PVRV* v = pvrVars();
  if (v == nullptr || className == nullptr) return 0;
  pvr::VarsLock lock;
  pvrClassDesc* c = pvr::FindDevClassByName(className);
  if (c == nullptr || c->devType != DEVTYPE_SERVER) return 0;
  // serverNameOut must be at least as large as the descriptor's own field. The values are copied
  // out while the lock is held.
  if (serverNameOut != nullptr) std::snprintf(serverNameOut, sizeof c->serverName, "%s", c->serverName);
  if (maxCapacity != nullptr) *maxCapacity = c->maxCapacity;
  return 1;
}

// ---------------------------------------------------------------------------
// DEVCLASSES
// ---------------------------------------------------------------------------

const SqlColumnDesc pvrDEVCLASSES_MasterColumnVect[PVR_DEVCLASSES_COLUMNS] = {
    {"DEVCLASS_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, 23173},   {"ACCESS_STRATEGY", SQL_TYPE_VARCHAR, 12, 0, 0, 23192},
    {"STGPOOL_COUNT", SQL_TYPE_INTEGER, 0, 0, 0, 23193},    {"DEVTYPE", SQL_TYPE_VARCHAR, 16, 0, 1, 28470},
    {"FORMAT", SQL_TYPE_VARCHAR, 16, 0, 1, 28471},          {"CAPACITY", SQL_TYPE_VARCHAR, 40, 0, 1, 28494},
    {"MOUNTLIMIT", SQL_TYPE_VARCHAR, 10, 0, 1, 28473},      {"MOUNTWAIT", SQL_TYPE_INTEGER, 0, 0, 1, 28472},
    {"MOUNTRETENTION", SQL_TYPE_INTEGER, 0, 0, 1, 28474},   {"PREFIX", SQL_TYPE_VARCHAR, 8, 0, 1, 28476},
    {"DRIVE", SQL_TYPE_VARCHAR, 2, 0, 1, 28477},            {"LIBRARY_NAME", SQL_TYPE_VARCHAR, 30, 0, 1, 28478},
    {"DIRECTORY", SQL_TYPE_VARCHAR, 4096, 0, 1, 28479},     {"SERVERNAME", SQL_TYPE_VARCHAR, 64, 0, 1, 23100},
    {"RETRYPERIOD", SQL_TYPE_INTEGER, 0, 0, 1, 29311},      {"RETRYINTERVAL", SQL_TYPE_INTEGER, 0, 0, 1, 29312},
    {"TWO_SIDED", SQL_TYPE_VARCHAR, 3, 0, 1, 29303},        {"SHARED", SQL_TYPE_VARCHAR, 3, 0, 1, 28753},
    {"LAST_UPDATE_BY", SQL_TYPE_VARCHAR, 64, 0, 1, 23187},  {"LAST_UPDATE", SQL_TYPE_TIMESTAMP, 0, 0, 0, 23188},
};
const SqlIndexDesc pvrDEVCLASSES_IndexVect[1] = {{0, 0}};

namespace {
// The master columns a platform shows, in order.
bool Shown(int column) {
  // The numbers are positions in the master column list: 10 is DRIVE and 16 is TWO_SIDED. Degree,
  // ColumnVect and Fetch all ask this function, which keeps the column count, the descriptions and
  // the row values in step; a column inserted before these two moves the numbers.
  if (column == 10) return PvrShowDriveOnClassQuery() != 0;
  if (column == 16) return PvrShowTwoSidedOnClassQuery() != 0;
  return true;
}
}  // namespace

int pvrDEVCLASSES_Degree() {
  int n = 0;
  for (int i = 0; i < PVR_DEVCLASSES_COLUMNS; ++i)
    if (Shown(i)) ++n;
  return n;
}

// Returns a newly allocated copy of the shown columns, of which no pointer is kept here, or null
// when there is no memory. The size comes from pvrDEVCLASSES_Degree, so the copy loop must apply
// the same test.
SqlColumnDesc* pvrDEVCLASSES_ColumnVect() {
  const int n = pvrDEVCLASSES_Degree();
  const size_t size = static_cast<size_t>(n) * sizeof(SqlColumnDesc);
  auto* v = static_cast<SqlColumnDesc*>(PK_ALLOC(size));
  if (v == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "DEVCLASSES Vector", static_cast<int>(size));
    return nullptr;
  }
  int k = 0;
  for (int i = 0; i < PVR_DEVCLASSES_COLUMNS; ++i)
    if (Shown(i)) v[k++] = pvrDEVCLASSES_MasterColumnVect[i];
  return v;
}

int pvrDEVCLASSES_Open(void*, void* context, void** cursor) {
  if (cursor == nullptr) return SQL_TABLE_FAILURE;
  *cursor = nullptr;
  auto* c = static_cast<DevClassesCursor*>(PK_ALLOC(sizeof(DevClassesCursor)));
  auto* q = static_cast<DevClassQuery*>(PK_ALLOC(sizeof(DevClassQuery)));
  // Either allocation may have failed alone, so the one that succeeded is freed before the return.
  if (c == nullptr || q == nullptr) {
    if (c != nullptr) PK_FREE(c);
    if (q != nullptr) PK_FREE(q);
    outMsgf(132, __FILE__, __LINE__, "ssClassQueryDesc", static_cast<int>(sizeof(DevClassQuery)));
    return SQL_TABLE_FAILURE;
  }
  c->query = q;
  // The context of the SQL call is the transaction; it is kept in the cursor because Reset opens
  // the query again with it.
  c->transaction = static_cast<tmTxnDesc*>(context);
  c->open = false;
  int rc = OpenQuery(c);
  if (rc != 0) {
    PK_FREE(q);
    PK_FREE(c);
    return rc;
  }
  *cursor = c;
  return 0;
}

int pvrDEVCLASSES_Reset(void* cursor, void*, SqlValue**, int, int) {
  auto* c = static_cast<DevClassesCursor*>(cursor);
  if (c == nullptr) {
    OUT_DIAG("Invalid table handle for pvrDEVCLASSES_Reset.~");
    return SQL_TABLE_FAILURE;
  }
  if (c->open) ssCloseQueryDevClass(c->query);
  // Cleared before the query is reopened: if that fails, Fetch reports an invalid handle and Close
  // does not close the query a second time.
  c->open = false;
  return OpenQuery(c);
}

int pvrDEVCLASSES_Fetch(void* cursor, void*, SqlValue** v) {
  auto* c = static_cast<DevClassesCursor*>(cursor);
  if (c == nullptr || !c->open) {
    OUT_DIAG("Invalid table handle for pvrDEVCLASSES_Fetch.~");
    return SQL_TABLE_FAILURE;
  }
  int rc = ssGetNextDevClass(c->query);
  // 260 is the storage services' end of the list and is not an error.
  if (rc == 260) return SQL_NO_MORE_ROWS;
  if (rc != 0) return SQL_TABLE_FAILURE;
  const DevClassQuery* q = c->query;
  Row row;
  if (Extract(q, &row) != 0) return SQL_TABLE_FAILURE;
  const DevClassAttrRecord& r = row.r;
  // The values in master order; hidden columns are left out of the row.
  SqlValue* m[PVR_DEVCLASSES_COLUMNS] = {};
  // `v` holds only the shown columns, so it has its own counter. With DRIVE hidden, master column
  // 11 takes v[10] and m[10] stays null.
  for (int i = 0, k = 0; i < PVR_DEVCLASSES_COLUMNS; ++i)
    if (Shown(i)) m[i] = v[k++];
  SqlText(m[0], q->name);
  SqlText(m[1], row.random ? "Random" : "Sequential");
  SqlInt(m[2], true, q->numPools);
  // The random-access row also has its device type bit set, so it is excluded by name here and its
  // DEVTYPE is NULL.
  SqlOptionalText(m[3], !row.random && Has(r, PVR_ATTR_DEVTYPE), FindDevTypeOutput(r.devType).name.c_str());
  SqlOptionalText(m[4], Has(r, PVR_ATTR_FORMAT), FindFormatOutput(r.devType, r.format).c_str());
  bool set = false;
  uint64_t capacity = Capacity(r, &set);
  // A capacity of 0 becomes NULL. The temporary string lives until the call returns, so its
  // pointer is valid for the copy.
  SqlOptionalText(m[5], set && capacity != 0, set && capacity != 0 ? CapacityText(capacity).c_str() : "");
  if (Has(r, PVR_ATTR_MOUNTLIMIT)) {
    SqlText(m[6], r.mountLimit == PVR_MOUNTLIMIT_DRIVES ? MessageText(29308)
                                                       : std::to_string(static_cast<uint32_t>(r.mountLimit)));
  } else {
    SqlNull(m[6]);
  }
  SqlInt(m[7], Has(r, PVR_ATTR_MOUNTWAIT), r.mountWait);
  SqlInt(m[8], Has(r, PVR_ATTR_MOUNTRETENTION), r.mountRetention);
  SqlOptionalText(m[9], Has(r, PVR_ATTR_PREFIX), r.prefix);
  SqlOptionalText(m[10], Has(r, PVR_ATTR_DRIVELETTER), r.driveLetter);
  SqlOptionalText(m[11], Has(r, PVR_ATTR_LIBRARY), r.library);
  SqlOptionalText(m[12], Has(r, PVR_ATTR_DIRECTORY), r.directory);
  SqlOptionalText(m[13], Has(r, PVR_ATTR_SERVERNAME), r.serverName);
  SqlInt(m[14], Has(r, PVR_ATTR_RETRYPERIOD), r.retryPeriod);
  SqlInt(m[15], Has(r, PVR_ATTR_RETRYINTERVAL), r.retryInterval);
  SqlOptionalText(m[16], TwoSidedShown(r), r.twoSided != 0 ? "YES" : "NO");
  // A file class always has a value here, NO when the attribute is missing; for other types the
  // column is NULL.
  SqlOptionalText(m[17], r.devType == DEVTYPE_FILE, Has(r, PVR_ATTR_SHARED) && r.shared == 1 ? "YES" : "NO");
  SqlOptionalText(m[18], true, q->admin);
  if (m[19] != nullptr) {
    PackedDate d = DateFromBytes(q->date);
    // A date with no year, month or day, or one that the timestamp conversion refuses, is stored
    // as NULL.
    if (d.year == 0 || d.mon == 0 || d.day == 0 || sqlRowSetTimestamp(m[19], &d) != 0) SqlNull(m[19]);
  }
  return 0;
}

void pvrDEVCLASSES_Close(void* cursor, void*) {
  auto* c = static_cast<DevClassesCursor*>(cursor);
  if (c == nullptr) return;
  if (c->open) ssCloseQueryDevClass(c->query);
  // The query is freed first because its pointer is read from the cursor.
  PK_FREE(c->query);
  PK_FREE(c);
}

// ---------------------------------------------------------------------------
// QUERY DEVCLASS
// ---------------------------------------------------------------------------

namespace {

// `heading` is a message number; `shown` is false for a column that the platform leaves out.
struct Column {
  int heading, width, alignment;
  bool shown;
};

std::vector<Column> Columns(int form) {
  const bool drive = PvrShowDriveOnClassQuery() != 0, two = PvrShowTwoSidedOnClassQuery() != 0;
  std::vector<Column> all = {
      {23173, 9, 0, true},   {23192, 10, 0, true},  {23193, 4, 1, true},   {28470, 9, 0, true},
      {28471, 6, 0, true},   {28475, 8, 1, true},   {28473, 6, 1, true},   {28472, 4, 1, true},
      {28474, 4, 1, true},   {28476, 12, 0, true},  {28477, 5, 0, drive},  {28478, 12, 0, true},
      {28479, 20, 0, true},  {23100, 12, 0, true},  {29311, 4, 1, true},   {29312, 4, 1, true},
      {29303, 4, 1, two},    {28753, 4, 1, true},   {23187, 12, 0, true},  {23188, 10, 2, true},
      {23221, 4, 1, true},   {28481, 4, 1, true},   {29304, 4, 1, two},
  };
  // The three forms are beginnings of one list: standard takes the first 7 columns, detailed 20
  // and GUI all 23. New columns therefore have to go where they do not shift the shorter forms.
  const size_t rows = form == 0 ? 7 : form == 1 ? 20 : 23;
  all.resize(rows);
  return all;
}

// Writes one row with the column list that pvrQueryDevClass used for the headings; both must be
// given the same form.
void WriteRow(OutputStream* out, const DevClassQuery* q, const Row& row, int form) {
  const DevClassAttrRecord& r = row.r;
  const std::vector<Column> cols = Columns(form);
  int c = 0;
  auto text = [&](int col, const std::string& t) { outTabString(out, col, t.c_str(), static_cast<int>(t.size())); };
  auto empty = [&](int col) { outTabString(out, col, "", 0); };
  for (size_t i = 0; i < cols.size(); ++i) {
    if (!cols[i].shown) continue;
    // `i` is the position in the full list and selects the value, `col` the position in the
    // printed table. With the drive column hidden, i = 11 is written to column 10.
    const int col = c++;
    switch (i) {
      case 0: text(col, q->name); break;
      case 1: outTabText(out, col, row.random ? 23560 : 23561); break;
      case 2: outTabInt(out, col, q->numPools); break;
      case 3: text(col, FindDevTypeOutput(r.devType).name); break;
      case 4: if (Has(r, PVR_ATTR_FORMAT)) text(col, FindFormatOutput(r.devType, r.format)); else empty(col); break;
      case 5: {
        bool set = false;
        uint64_t capacity = Capacity(r, &set);
        if (set) outTabFloat(out, col, static_cast<double>(capacity) / 1048576.0, 1);
        else empty(col);
        break;
      }
      case 6:
        if (!Has(r, PVR_ATTR_MOUNTLIMIT)) empty(col);
        else if (r.mountLimit == PVR_MOUNTLIMIT_DRIVES) outTabText(out, col, 29308);
        else outTabInt(out, col, r.mountLimit);
        break;
      case 7: if (Has(r, PVR_ATTR_MOUNTWAIT)) outTabInt(out, col, r.mountWait); else empty(col); break;
      case 8: if (Has(r, PVR_ATTR_MOUNTRETENTION)) outTabInt(out, col, r.mountRetention); else empty(col); break;
      case 9: text(col, Has(r, PVR_ATTR_PREFIX) ? r.prefix : ""); break;
      case 10: text(col, Has(r, PVR_ATTR_DRIVELETTER) ? r.driveLetter : ""); break;
      case 11: text(col, Has(r, PVR_ATTR_LIBRARY) ? r.library : ""); break;
      case 12: text(col, Has(r, PVR_ATTR_DIRECTORY) ? r.directory : ""); break;
      case 13: text(col, Has(r, PVR_ATTR_SERVERNAME) ? r.serverName : ""); break;
      case 14: if (Has(r, PVR_ATTR_RETRYPERIOD)) outTabInt(out, col, r.retryPeriod); else empty(col); break;
      case 15: if (Has(r, PVR_ATTR_RETRYINTERVAL)) outTabInt(out, col, r.retryInterval); else empty(col); break;
      case 16: if (TwoSidedShown(r)) outTabText(out, col, r.twoSided == 1 ? 23401 : 23402); else empty(col); break;
      case 17:
        // Only a shared file class gets a text; one that is not shared is left blank, where the
        // DEVCLASSES table says NO.
        if (r.devType == DEVTYPE_FILE && Has(r, PVR_ATTR_SHARED) && r.shared == 1) outTabText(out, col, 23401);
        else empty(col);
        break;
      case 18: text(col, q->admin); break;
      case 19: {
        PackedDate d = DateFromBytes(q->date);
        if (d.year != 0) outTabDateTime(out, col, 1900 + d.year, d.mon, d.day, d.hour, d.min, d.sec);
        else empty(col);
        break;
      }
      // The last three cases are reached in the GUI form only and give codes instead of texts:
      // access strategy, device type and the two-sided value.
      case 20: outTabInt(out, col, row.random ? 0 : 1); break;
      case 21: outTabInt(out, col, FindDevTypeOutput(r.devType).code); break;
      case 22: if (r.devType == DEVTYPE_REMOVABLEFILE) outTabInt(out, col, r.twoSided); else empty(col); break;
      default: break;
    }
  }
}

}  // namespace

int pvrQueryDevClass(admCmdDesc* command) {
  if (command == nullptr) return RC_ERROR;
  OutputStream* out = command->outputStream;
  // The count includes the two command words, so 3 means that a name pattern was given as
  // tokens[2], and tokens[3] is the first one too many.
  const int positional = command->positionalCount;
  if (positional > 3) {
    outTextf(out, 2023, command->commandName, command->tokens[3]);
    return RC_SYNTAX;
  }
  std::string pattern = "*";
  if (positional == 3) {
    pattern = command->tokens[2];
    if (pattern.size() > 30) {
      outTextf(out, 2343, command->commandName, pattern.c_str());
      return RC_SYNTAX;
    }
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    for (char& ch : pattern) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  int form = 0;
  // The keywords follow the positional tokens. FORMAT and its values may be cut down to one
  // letter, so F=D selects the detailed form; if the keyword is repeated, the last one counts.
  for (int i = positional; i < command->tokenCount; ++i) {
    std::string keyword = command->tokens[i];
    const char* value = command->values[i];
    if (value == nullptr || Abbrev(keyword.c_str(), "FORMAT", 1) == 0) {
      outTextf(out, 2020, command->commandName, keyword.c_str());
      return RC_SYNTAX;
    }
    std::string v = value;
    for (char& ch : v) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (Abbrev(v.c_str(), "STANDARD", 1)) form = 0;
    else if (Abbrev(v.c_str(), "DETAILED", 1)) form = 1;
    else if (Abbrev(v.c_str(), "GUI", 1)) form = 2;
    else {
      outTextf(out, 2020, command->commandName, value);
      return RC_SYNTAX;
    }
  }
  auto* q = static_cast<DevClassQuery*>(PK_ALLOC(sizeof(DevClassQuery)));
  if (q == nullptr) return RC_NOMEMORY;
  std::memset(q, 0, sizeof *q);
  // The query holds a pointer into the local string, so `pattern` must stay unchanged until the
  // query is closed.
  q->pattern = pattern.c_str();  // the storage services encode its wildcards
  int rc = ssOpenQueryDevClass(command->transaction, q);
  if (rc != 0) {
    PK_FREE(q);
    // A refused lock gets its own message and return code, apart from other failures to open the
    // query.
    outTextf(out, rc == SS_LOCK_REFUSED ? 2033 : 2032, command->commandName);
    return rc == SS_LOCK_REFUSED ? RC_NOLOCK : RC_ERROR;
  }
  int shown = 0;
  int result = RC_OK;
  for (;;) {
    rc = ssGetNextDevClass(q);
    if (rc != 0) {
      if (rc != 260) result = RC_ERROR;
      break;
    }
    Row row;
    if (Extract(q, &row) != 0) {
      result = RC_ERROR;
      break;
    }
    // The table is begun with the first row, so a query without rows prints the not-found message
    // and no empty table.
    if (shown++ == 0) {
      const std::vector<Column> cols = Columns(form);
      // outBeginTable needs the number of columns in advance, so the shown ones are counted before
      // their headings are defined.
      int n = 0;
      for (const Column& col : cols) n += col.shown ? 1 : 0;
      outBeginTable(out, n);
      for (const Column& col : cols)
        if (col.shown) outTabColumn(out, col.width, col.alignment, col.heading);
    }
    WriteRow(out, q, row, form);
  }
  // Both the normal end and the errors inside the loop come through here, so the query is closed
  // and freed once on each path.
  ssCloseQueryDevClass(q);
  PK_FREE(q);
  if (shown == 0) {
    outTextf(out, 2034, command->commandName);
    return RC_NOTFOUND;
  }
  // After an error in a later row, the table begun is still ended, and `result` carries the error.
  outEndTable(out);
  return result;
}
