// QUERY STGPOOL in its standard, detailed and GUI formats, the MAXSIZE
// display, the comparator of copy pool names and the SQL view STGPOOLS. Both
// read the pools through the pool query (stgadmin/stgadm_int.h). The value
// identifiers of the columns are what the web layer reads. See
// stgadmin/README.md.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/wildcard.h"
#include "sql/sql.h"
#include "stgadmin/stgadm.h"
#include "stgadmin/stgadm_int.h"
#include "storage/ss.h"

using namespace stg;

// Lists storage pools twice over: as a console or web table for QUERY STGPOOL and as rows of an
// SQL view. Both paths allocate a PoolQueryRecord, open it, call NextPool until kPoolEnd and close
// it before freeing it. The command picks a column table and hands each column id to WriteValue,
// while the view fills its slots by position in AdmSTGPOOLS_Fetch. NextPool drops the old copy
// pool list without freeing it, so FreeCopyPools must run after each pool that was read. Figures
// that do not apply to a pool come out as empty cells in the table and as NULL in the view.
int cmpStrPtrs(const void* first, const void* second) {
  const char* a = *static_cast<const char* const*>(first);
  const char* b = *static_cast<const char* const*>(second);
  return std::strcmp(a, b);
}

// Scales a byte count by 1024 until it is at most 256 or four divisions are done, and returns the
// number with the count of divisions as its unit. Zero comes back as 0 with no divisions, and
// callers test for it themselves because they give it a meaning of its own.
void AdmMaxSizeDisplay(HiLo64 bytes, uint64_t* value, int* divisions) {
  // The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32
  // would be undefined.
  uint64_t v = (static_cast<uint64_t>(bytes.hi) << 32) | bytes.lo;
  uint64_t remainder = 0;
  int d = 0;
  // The limit of four keeps the division count inside the five entries of kUnits, which WriteValue
  // indexes with it.
  while (v > 256 && d < 4) {
    remainder = v % 1024;
    v /= 1024;
    ++d;
  }
  // Takes the last division back when it would lose a fraction of a small number. For 1610612736
  // bytes the loop reaches 1536 after two divisions, then 1 with remainder 512 after three; this
  // step restores 1 * 1024 + 512 = 1536 and two divisions. For 1073741824 bytes the remainder is
  // 0, so 1 with three divisions stands.
  if (d > 0 && v < 256 && remainder != 0) {
    v = v * 1024 + remainder;
    --d;
  }
  *value = v;
  *divisions = d;
}

namespace {

// The strategy value that marks a disk pool; a pool with another strategy gets the scratch, reuse
// delay and collocation values that disk pools leave blank.
constexpr int kDisk = 10;
constexpr int kNasFormat = 1;

// The copy pool names of the current pool, sorted ascending.
std::vector<const char*> SortedCopyPools(const PoolQueryRecord& q) {
  // The vector borrows the name pointers from the record's list and copies no text, so it must not
  // be used once FreeCopyPools has run. The record's own list keeps its order.
  std::vector<const char*> names;
  // The list ends at a null pointer, and a pool without copy pools has no list, so both are tested
  // before a name is read.
  for (int i = 0; q.copyPools != nullptr && q.copyPools[i] != nullptr; ++i) names.push_back(q.copyPools[i]);
  // qsort passes pointers to the elements, which are themselves pointers; this is why cmpStrPtrs
  // dereferences once before comparing. An empty vector may have null data, so it is not sorted.
  if (!names.empty()) std::qsort(names.data(), names.size(), sizeof(const char*), cmpStrPtrs);
  return names;
}

// Clearing the pointer makes a second call harmless, which the cleanup after the loops depends on.
// The count of copy pools is left as it was; NextPool resets it.
void FreeCopyPools(PoolQueryRecord* q) {
  if (q->copyPools != nullptr) PK_FREE(q->copyPools);
  q->copyPools = nullptr;
}

// One column of the table. The heading row and the value rows walk the same array with the same
// test of the gui flag, so a column added here needs only a case in WriteValue for its id.
struct Column {
  int width;
  int alignment;
  int heading;
  int id;
  bool gui;  // only in the GUI format
};

// The eight columns of the standard format. None is marked for the GUI, so the column count is
// always 8 for this table.
const Column kStandard[] = {
    {11, 0, 23170, 400, false}, {10, 0, 23173, 406, false}, {10, 1, 23183, 427, false},
    {5, 1, 23000, 1, false},    {5, 1, 23002, 3, false},    {3, 1, 23003, 4, false},
    {3, 1, 23004, 5, false},    {11, 0, 23189, 428, false},
};

// Shared by the detailed and GUI formats: 49 entries, of which 15 are marked for the GUI, so the
// detailed format shows 34. The GUI entries mostly repeat a displayed text as a raw number, such
// as 460 for 459 or 446 for 404.
const Column kDetailed[] = {
    {11, 0, 23170, 400, false}, {11, 0, 23166, 459, false}, {11, 0, 23167, 460, true},
    {10, 0, 23173, 406, false}, {10, 2, 23192, 425, true},  {10, 2, 23221, 457, true},
    {10, 1, 23183, 427, false}, {5, 1, 23000, 1, false},    {5, 1, 23002, 3, false},
    {5, 1, 23005, 6, false},    {3, 1, 23003, 4, false},    {3, 1, 23004, 5, false},
    {8, 1, 23078, 7, false},    {3, 2, 23079, 8, false},    {4, 1, 23222, 458, false},
    {11, 0, 23189, 428, false}, {11, 0, 23165, 465, false}, {3, 1, 23190, 429, false},
    {3, 1, 23209, 445, true},   {3, 1, 23218, 454, true},   {3, 1, 23219, 455, true},
    {3, 1, 23220, 456, true},   {11, 2, 23172, 404, false}, {11, 2, 23210, 446, true},
    {24, 0, 23236, 506, false}, {24, 0, 23054, 122, false}, {3, 2, 23191, 424, false},
    {3, 2, 23211, 447, true},   {3, 2, 23171, 403, false},  {3, 2, 23212, 448, true},
    {3, 1, 23179, 412, false},  {8, 1, 23180, 430, false},  {8, 1, 23168, 461, false},
    {8, 1, 23169, 462, true},   {3, 2, 23203, 431, false},  {3, 2, 23213, 449, true},
    {8, 1, 23204, 432, false},  {8, 1, 23205, 433, false},  {3, 2, 23206, 434, false},
    {3, 2, 23214, 450, true},   {24, 0, 23207, 435, false}, {12, 0, 23187, 422, false},
    {10, 2, 23188, 423, false}, {10, 0, 23698, 467, false}, {11, 0, 25292, 469, false},
    {3, 2, 25293, 560, false},  {10, 0, 23699, 468, true},  {8, 0, 23644, 1264, false},
    {8, 0, 23645, 1265, true},
};

// Writes a cell without text for a value that does not apply, so that the cells after it are not
// left without a predecessor in the row.
void Empty(OutputStream* out, int id) { outTabString(out, id, "", 0); }
void Text(OutputStream* out, int id, const char* text) {
  outTabString(out, id, text, static_cast<int>(std::strlen(text)));
}
void YesNo(OutputStream* out, int id, bool yes) { outTabText(out, id, yes ? 23401 : 23402); }

// Codes outside 0 to 2 get the text 23400 instead of an error. The GUI column 446 reports such a
// code as -9999 and the view as NULL.
int AccessMessage(int32_t access) {
  switch (access) {
    case 0: return 23408;
    case 1: return 23409;
    case 2: return 23410;
    default: return 23400;
  }
}

// Returns 0 for a format outside 0 to 3. The range test comes before the array access, and
// WriteValue takes the 0 as its sign to write a diagnostic.
int DataFormatMessage(int32_t format) {
  static const int kMessages[] = {23639, 23640, 23641, 23642};
  return format >= 0 && format <= 3 ? kMessages[format] : 0;
}

// The value of column `id` of the current pool (the GUI's data format code
// is written with the data format text, see 467).
void WriteValue(OutputStream* out, const PoolQueryRecord& q, int id, bool gui) {
  const PoolQuery& p = q.pool;
  const bool copy = p.poolType == 1;
  const bool nas = p.dataFormat == kNasFormat;
  const bool disk = p.strategy == kDisk;
  // Decides all the migration columns: copy pools and pools of data format 1 have none.
  // AdmSTGPOOLS_Fetch derives the same four flags, so a change to one of the two must be made in
  // the other.
  const bool migrating = !copy && !nas;
  switch (id) {
    case 400: Text(out, id, p.poolName); break;
    case 459: outTabText(out, id, copy ? 23563 : 23562); break;
    case 460: outTabInt(out, id, copy ? 1 : 0); break;
    case 406: Text(out, id, p.className); break;
    case 425: outTabText(out, id, disk ? 23560 : 23561); break;
    case 457: outTabInt(out, id, disk ? 0 : 1); break;
    case 427: outTabFloat(out, id, q.status.estCapacityMb, 1); break;
    case 1: outTabFloat(out, id, q.status.pctUtilized, 1); break;
    case 3: if (migrating) outTabFloat(out, id, q.status.pctMigratable, 1); else Empty(out, id); break;
    case 6: outTabFloat(out, id, q.status.pctLogical, 1); break;
    case 4: if (migrating) outTabInt(out, id, p.highMig); else Empty(out, id); break;
    case 5: if (migrating) outTabInt(out, id, p.lowMig); else Empty(out, id); break;
    case 7: if (migrating) outTabInt(out, id, p.migDelay); else Empty(out, id); break;
    case 8: if (migrating) YesNo(out, id, p.migContinue != 0); else Empty(out, id); break;
    // The pool's stored value, for every pool that migrates: what the
    // STGPOOLS view shows as MIGPROCESS.
    case 458: if (migrating) outTabInt(out, id, p.migProcess); else Empty(out, id); break;
    case 428:
      if (p.nextPool[0] != '\0' && !nas && (gui || id != 428 || true)) Text(out, id, p.nextPool);
      else Empty(out, id);
      break;
    // A reclaim pool is named only if one is set and the data format is not 1; the view applies
    // the same test to RECLAIMSTGPOOL.
    case 465: if (p.reclaimPool[0] != '\0' && !nas) Text(out, id, p.reclaimPool); else Empty(out, id); break;
    case 429: {
      if (!migrating) {
        Empty(out, id);
        break;
      }
      // A stored limit of zero is shown as the text 23407 and not as the number 0, so it has to be
      // caught before the scaling.
      if (p.maxSize.lo == 0 && p.maxSize.hi == 0) {
        outTabText(out, id, 23407);
        break;
      }
      uint64_t value = 0;
      int divisions = 0;
      AdmMaxSizeDisplay(p.maxSize, &value, &divisions);
      std::string shown = std::to_string(value);
      // Indexed by the number of divisions; entry 0 is never looked up because a plain byte count
      // gets no unit. A limit of 5368709120 bytes is divided three times to 5 and is shown as "5"
      // followed by message 23554, while 300 bytes is shown as "300" alone.
      static const int kUnits[] = {0, 23552, 23553, 23554, 23555};
      if (divisions > 0) shown += " " + MessageText(kUnits[divisions]);
      Text(out, id, shown.c_str());
      break;
    }
    case 445: {
      uint64_t value = 0;
      int divisions = 0;
      AdmMaxSizeDisplay(p.maxSize, &value, &divisions);
      bool none = p.maxSize.lo == 0 && p.maxSize.hi == 0;
      // A zero limit is sent as -11111 so that the reader can tell it from a number. The cast
      // loses nothing: four divisions bring even the largest 64-bit count below 16777216, and a
      // number restored from its remainder stays below 262144.
      outTabInt(out, id, none ? -11111 : static_cast<int32_t>(value));
      break;
    }
    case 454: {
      uint64_t value = 0;
      int divisions = 0;
      AdmMaxSizeDisplay(p.maxSize, &value, &divisions);
      // The unit that belongs to the number in column 445. Both cases call AdmMaxSizeDisplay on
      // the same limit, so number and unit agree.
      outTabInt(out, id, divisions);
      break;
    }
    // Columns 455 and 456 carry the exact limit as two unsigned halves, since the scaled number of
    // 445 can drop the lower remainders.
    case 455: outTabUint(out, id, p.maxSize.hi); break;
    case 456: outTabUint(out, id, p.maxSize.lo); break;
    case 404: outTabText(out, id, AccessMessage(p.access)); break;
    // Keeps the codes 0 to 2 and turns all others into -9999, matching the range that
    // AccessMessage knows.
    case 446: outTabInt(out, id, p.access >= 0 && p.access <= 2 ? p.access : -9999); break;
    case 506: Text(out, id, p.description); break;
    case 122: if (!nas) Text(out, id, p.ovfLocation); else Empty(out, id); break;
    case 424: if (disk) YesNo(out, id, p.cache != 0); else Empty(out, id); break;
    case 447: outTabInt(out, id, p.cache != 0 ? 1 : 0); break;
    // The value 2 has a text of its own and must be tested before the yes or no answer, which
    // would otherwise show it as a plain yes.
    case 403:
      if (disk) Empty(out, id);
      else if (p.collocate == 2) outTabText(out, id, 23460);
      else YesNo(out, id, p.collocate != 0);
      break;
    case 448: outTabInt(out, id, p.collocate); break;
    case 412: if (!disk && !nas) outTabInt(out, id, p.reclaim); else Empty(out, id); break;
    case 430: if (!disk) outTabInt(out, id, p.maxScratch); else Empty(out, id); break;
    case 461:
      if (!disk) Text(out, id, (std::to_string(p.reuseDelay) + " " + MessageText(23466)).c_str());
      else Empty(out, id);
      break;
    case 462: outTabInt(out, id, p.reuseDelay); break;
    case 431: if (migrating) YesNo(out, id, q.status.migrationRunning != 0); else Empty(out, id); break;
    case 449: outTabInt(out, id, q.status.migrationRunning != 0 ? 1 : 0); break;
    case 432: if (migrating) outTabFloat(out, id, q.status.mbMigrated, 2); else Empty(out, id); break;
    case 433: if (migrating) outTabInt(out, id, q.status.migrationSeconds); else Empty(out, id); break;
    case 434: if (!disk && !nas) YesNo(out, id, q.status.reclamationRunning != 0); else Empty(out, id); break;
    case 450: outTabInt(out, id, q.status.reclamationRunning != 0 ? 1 : 0); break;
    // The volume is shown only while a migration or reclamation runs, and not for disk pools or
    // data format 1; at other times the status field is not read.
    case 435:
      if (!disk && !nas && (q.status.migrationRunning != 0 || q.status.reclamationRunning != 0)) Text(out, id, q.status.activeVolume);
      else Empty(out, id);
      break;
    case 422: Text(out, id, p.admin); break;
    case 423: {
      PackedDate d = DateFromBytes(p.date);
      // A year of 0 means that no change date is stored. Other years count from 1900, so a stored
      // 103 is written as 2003.
      if (d.year == 0) Empty(out, id);
      else outTabDateTime(out, id, d.year + 1900, d.mon, d.day, d.hour, d.min, d.sec);
      break;
    }
    case 467: {
      int message = DataFormatMessage(p.dataFormat);
      if (message == 0) {
        OUT_DIAG("Unexpected storage pool data format (%d)\n", static_cast<int>(p.dataFormat));
        break;
      }
      outTabText(out, id, message);
      // The GUI code reports format 2 as 0, while the text beside it still distinguishes the two.
      // The other formats keep their number.
      if (gui) outTabInt(out, 468, p.dataFormat == 2 ? 0 : p.dataFormat);
      break;
    }
    case 469: {
      std::vector<const char*> names = SortedCopyPools(q);
      if (names.empty()) {
        Empty(out, id);
        break;
      }
      std::string joined;
      // Puts the line break before each name but the first, so the cell has no trailing break.
      // Copy pools B and A come out as A, a line break, then B.
      for (const char* n : names) joined += (joined.empty() ? "" : "\n") + std::string(n);
      Text(out, id, joined.c_str());
      break;
    }
    // Tests the count set by NextPool, which takes at most 10 names from a pool.
    case 560: if (q.numCopyPools > 0) YesNo(out, id, p.copyContinue != 0); else Empty(out, id); break;
    // The case has to exist although it writes nothing: the default branch would add an empty cell
    // beside the code already written.
    case 468: break;  // written with 467
    case 1264: YesNo(out, id, p.crcData != 0); break;
    case 1265: outTabInt(out, id, p.crcData != 0 ? 1 : 0); break;
    // An id in a column table without a case here yields an empty cell, so a forgotten case shows
    // as a blank and not as an error.
    default: Empty(out, id); break;
  }
}

}  // namespace

// Parses the whole command before it allocates anything, so the syntax returns need no cleanup.
// From the open on, the loop leaves through break and the record is closed and freed at one place.
int AdmQueryStgPool(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  // The first two tokens are the command's own words, so a third one is the pool name pattern and
  // a fourth is refused.
  if (command->positionalCount > 3) {
    Say(command, 2023, command->tokens[3]);
    return RC_SYNTAX;
  }
  std::string pattern;
  if (command->positionalCount == 3) {
    pattern = Upper(std::string(command->tokens[2]));
    // Pool names are limited to 30 characters here, so a longer pattern is refused before a query
    // is opened.
    if (pattern.size() > 30) {
      Say(command, 2340, pattern.c_str());
      return RC_SYNTAX;
    }
  }
  int poolType = -1;  // any
  int format = 0;     // 0 standard, 1 detailed, 2 GUI
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char* keyword = Upper(command->tokens[i]);
    char* value = Upper(command->values[i]);
    // A keyword without a value is reported by its own name; a wrong value is reported by the
    // value.
    if (value == nullptr) return BadParameter(command, keyword);
    if (Is(keyword, "POOLTYPE", 2)) {
      if (Is(value, "ANY", 3)) poolType = -1;
      else if (Is(value, "PRIMARY", 2)) poolType = 0;
      else if (Is(value, "COPY", 2)) poolType = 1;
      else return BadParameter(command, value);
    } else if (Is(keyword, "FORMAT", 1)) {
      if (int rc = QueryFormat(command, out, value, &format); rc != RC_OK) return rc;
    } else {
      return BadParameter(command, keyword);
    }
  }
  auto* q = static_cast<PoolQueryRecord*>(PK_ALLOC(sizeof(PoolQueryRecord)));
  if (q == nullptr) return CommonResult(command, SS_MEMORY);
  // The record must be cleared before its inputs are set, because OpenPoolQuery reads the pattern
  // and the unlocked flag from it.
  std::memset(static_cast<void*>(q), 0, sizeof *q);
  // The record only points at the local string, which therefore must stay unchanged until the
  // query is closed. With no pattern the pointer is null.
  q->pattern = pattern.empty() ? nullptr : pattern.c_str();
  q->unlocked = 0;
  int rc = OpenPoolQuery(command->transaction, q);
  if (rc != 0) {
    // A query that did not open is freed without being closed. Lock refusal and lack of memory
    // keep their own result, and other failures become -1.
    PK_FREE(q);
    return CommonResult(command, rc == kPoolLockRefused ? SS_LOCK_REFUSED : rc == kPoolNoMemory ? SS_MEMORY : -1);
  }
  const Column* columns = format == 0 ? kStandard : kDetailed;
  const size_t count = format == 0 ? sizeof kStandard / sizeof kStandard[0] : sizeof kDetailed / sizeof kDetailed[0];
  int shown = 0;
  int result = RC_OK;
  for (;;) {
    rc = NextPool(q);
    if (rc != 0) {
      // The end of the pools is the normal way out. Another code is reported at once but returned
      // only after the cleanup; rows already written stay in the output.
      if (rc != kPoolEnd) result = CommonResult(command, -1);
      break;
    }
    if (poolType >= 0 && q->pool.poolType != poolType) {
      // A pool of the wrong type has already been read with its copy pool list, so the list is
      // freed before the next call overwrites the pointer.
      FreeCopyPools(q);
      continue;
    }
    // The table starts with the first pool that passes the filter. If none does, no heading is
    // written and EndQueryTable receives a count of 0.
    if (shown++ == 0) {
      int n = 0;
      // The number of columns is needed before the first heading, hence a separate pass with the
      // same test: 8 for standard, 34 for detailed, 49 for GUI.
      for (size_t i = 0; i < count; ++i) n += !columns[i].gui || format == 2 ? 1 : 0;
      outBeginTable(out, n);
      for (size_t i = 0; i < count; ++i)
        if (!columns[i].gui || format == 2) outTabColumn(out, columns[i].width, columns[i].alignment, columns[i].heading);
    }
    for (size_t i = 0; i < count; ++i)
      if (!columns[i].gui || format == 2) WriteValue(out, *q, columns[i].id, format == 2);
    FreeCopyPools(q);
  }
  ClosePoolQuery(q);
  // Normally finds nothing, since each pass of the loop frees its own list and a failed NextPool
  // leaves the pointer null.
  FreeCopyPools(q);
  PK_FREE(q);
  if (result != RC_OK) return result;
  return EndQueryTable(command, out, shown);
}

// ---------------------------------------------------------------------------
// The STGPOOLS view
// ---------------------------------------------------------------------------

namespace {

// A null slot is skipped here and in the two helpers below, so callers can pass every slot without
// testing it.
void SqlDouble(SqlValue* v, double number) {
  if (v != nullptr) sqlValue_FromDouble(v, number);
}
void SqlSmall(SqlValue* v, int32_t number) {
  // The number is cut to 16 bits to match the SMALLINT columns, so only values that fit that range
  // arrive unchanged.
  if (v != nullptr) v->vector->SetSmallInt(v, static_cast<int16_t>(number));
}
void SqlInt(SqlValue* v, int32_t number) {
  if (v != nullptr) v->vector->SetInteger(v, number);
}

}  // namespace

// The position of an entry is the slot number that AdmSTGPOOLS_Fetch fills: MAXSIZE is the twelfth
// entry and goes to slot 11. Inserting or moving an entry means renumbering the slots there. The
// last number is the heading message, shared with the QUERY STGPOOL columns.
const SqlColumnDesc AdmSTGPOOLS_ColumnVect[ADM_STGPOOLS_DEGREE] = {
    {"STGPOOL_NAME", SQL_TYPE_VARCHAR, 31, 0, 0, 23170},   {"POOLTYPE", SQL_TYPE_VARCHAR, 31, 0, 0, 23166},
    {"DEVCLASS", SQL_TYPE_VARCHAR, 31, 0, 0, 23173},       {"EST_CAPACITY_MB", SQL_TYPE_DECIMAL, 18, 1, 0, 23183},
    {"PCT_UTILIZED", SQL_TYPE_DECIMAL, 4, 1, 0, 23000},    {"PCT_MIGR", SQL_TYPE_DECIMAL, 4, 1, 1, 23002},
    {"PCT_LOGICAL", SQL_TYPE_DECIMAL, 4, 1, 0, 23005},     {"HIGHMIG", SQL_TYPE_SMALLINT, 0, 0, 1, 23003},
    {"LOWMIG", SQL_TYPE_SMALLINT, 0, 0, 1, 23004},         {"MIGPROCESS", SQL_TYPE_SMALLINT, 0, 0, 1, 23222},
    {"NEXTSTGPOOL", SQL_TYPE_VARCHAR, 31, 0, 1, 23189},    {"MAXSIZE", SQL_TYPE_DECIMAL, 18, 0, 1, 23190},
    {"ACCESS", SQL_TYPE_VARCHAR, 15, 0, 1, 23172},         {"DESCRIPTION", SQL_TYPE_VARCHAR, 255, 0, 1, 23236},
    {"OVFLOCATION", SQL_TYPE_VARCHAR, 256, 0, 1, 23054},   {"CACHE", SQL_TYPE_VARCHAR, 3, 0, 1, 23191},
    {"COLLOCATE", SQL_TYPE_VARCHAR, 20, 0, 1, 23171},      {"RECLAIM", SQL_TYPE_SMALLINT, 0, 0, 1, 23179},
    {"MAXSCRATCH", SQL_TYPE_INTEGER, 0, 0, 1, 23180},      {"REUSEDELAY", SQL_TYPE_SMALLINT, 0, 0, 1, 23168},
    {"MIGR_RUNNING", SQL_TYPE_VARCHAR, 20, 0, 1, 23203},   {"MIGR_MB", SQL_TYPE_DECIMAL, 18, 1, 1, 23204},
    {"MIGR_SECONDS", SQL_TYPE_INTEGER, 0, 0, 1, 23205},    {"RECL_RUNNING", SQL_TYPE_VARCHAR, 20, 0, 1, 23206},
    {"RECL_VOLUME", SQL_TYPE_VARCHAR, 4097, 0, 1, 23207},  {"CHG_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 1, 23188},
    {"CHG_ADMIN", SQL_TYPE_VARCHAR, 30, 0, 1, 23187},      {"RECLAIMSTGPOOL", SQL_TYPE_VARCHAR, 31, 0, 1, 23165},
    {"MIGDELAY", SQL_TYPE_INTEGER, 0, 0, 1, 23078},        {"MIGCONTINUE", SQL_TYPE_VARCHAR, 20, 0, 1, 23079},
    {"DATAFORMAT", SQL_TYPE_VARCHAR, 12, 0, 1, 23698},     {"COPYSTGPOOLS", SQL_TYPE_VARCHAR, 40961, 0, 1, 25292},
    {"COPYCONTINUE", SQL_TYPE_VARCHAR, 20, 0, 1, 25293},   {"CRCDATA", SQL_TYPE_VARCHAR, 9, 0, 1, 23644},
};
const SqlIndexDesc AdmSTGPOOLS_IndexVect[1] = {{0, 0}};

// The cursor is set to null first and receives the record only after the open succeeds, so a
// failure leaves the caller with nothing to close.
int AdmSTGPOOLS_Open(void*, void* context, void** cursor) {
  *cursor = nullptr;
  auto* q = static_cast<PoolQueryRecord*>(PK_ALLOC(sizeof(PoolQueryRecord)));
  if (q == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "bfPoolQueryDesc", static_cast<int>(sizeof(PoolQueryRecord)));
    return SQL_TABLE_FAILURE;
  }
  std::memset(static_cast<void*>(q), 0, sizeof *q);
  // The view opens with this flag at 1 where the command uses 0; OpenPoolQuery passes it on as
  // lockHeld. No pattern is set, so the pointer stays null.
  q->unlocked = 1;
  if (OpenPoolQuery(static_cast<tmTxnDesc*>(context), q) != 0) {
    OUT_DIAG("Error opening bf query for STGPOOLS table.~");
    PK_FREE(q);
    return SQL_TABLE_FAILURE;
  }
  *cursor = q;
  return 0;
}

// Starts the scan again by closing the query and reopening it in the same record, so the cursor
// stays valid for its holder. If the reopen fails, the record is not freed here and still belongs
// to the cursor.
int AdmSTGPOOLS_Reset(void* cursor, void* context, SqlValue**, int, int) {
  auto* q = static_cast<PoolQueryRecord*>(cursor);
  if (q == nullptr) {
    OUT_DIAG("Invalid table handle for AdmSTGPOOLS_Reset.~");
    return SQL_TABLE_FAILURE;
  }
  // Closing and freeing must come before the clearing, which wipes the query state and the only
  // pointer to the copy pool list.
  ClosePoolQuery(q);
  FreeCopyPools(q);
  std::memset(static_cast<void*>(q), 0, sizeof *q);
  q->unlocked = 1;
  if (OpenPoolQuery(static_cast<tmTxnDesc*>(context), q) != 0) {
    OUT_DIAG("Error opening ss query for STGPOOLS table.~");
    return SQL_TABLE_FAILURE;
  }
  return 0;
}

// Delivers one pool per call. The end of the pools and a failure are separate results, and after
// either one the slots are left untouched.
int AdmSTGPOOLS_Fetch(void* cursor, void*, SqlValue** v) {
  auto* q = static_cast<PoolQueryRecord*>(cursor);
  if (q == nullptr) {
    OUT_DIAG("Invalid table handle for AdmSTGPOOLS_Fetch.~");
    return SQL_TABLE_FAILURE;
  }
  int rc = NextPool(q);
  if (rc == kPoolEnd) return SQL_NO_MORE_ROWS;
  if (rc != 0) return SQL_TABLE_FAILURE;
  const PoolQuery& p = q->pool;
  const bool copy = p.poolType == 1;
  const bool nas = p.dataFormat == kNasFormat;
  const bool disk = p.strategy == kDisk;
  const bool migrating = !copy && !nas;
  SqlText(v[0], p.poolName);
  SqlText(v[1], copy ? "COPY" : "PRIMARY");
  SqlText(v[2], p.className);
  SqlDouble(v[3], q->status.estCapacityMb);
  SqlDouble(v[4], q->status.pctUtilized);
  if (migrating) SqlDouble(v[5], q->status.pctMigratable); else SqlNull(v[5]);
  SqlDouble(v[6], q->status.pctLogical);
  if (migrating) SqlSmall(v[7], p.highMig); else SqlNull(v[7]);
  if (migrating) SqlSmall(v[8], p.lowMig); else SqlNull(v[8]);
  if (migrating) SqlSmall(v[9], p.migProcess); else SqlNull(v[9]);
  if (p.nextPool[0] != '\0' && !nas) SqlText(v[10], p.nextPool); else SqlNull(v[10]);
  // A zero limit becomes NULL here, where the table shows a text. Otherwise the view gives the
  // exact byte count and not the scaled number.
  if (migrating && (p.maxSize.lo != 0 || p.maxSize.hi != 0)) {
    if (v[11] != nullptr)
      sqlValue_SetDecimal(v[11], int642decint(p.maxSize));
  } else {
    SqlNull(v[11]);
  }
  static const char* const kAccess[] = {"READWRITE", "READONLY", "UNAVAILABLE"};
  // The range test guards the array, and a code outside it gives NULL.
  if (p.access >= 0 && p.access <= 2) SqlText(v[12], kAccess[p.access]); else SqlNull(v[12]);
  if (p.description[0] != '\0') SqlText(v[13], p.description); else SqlNull(v[13]);
  if (p.ovfLocation[0] != '\0' && !nas) SqlText(v[14], p.ovfLocation); else SqlNull(v[14]);
  if (disk) SqlText(v[15], p.cache != 0 ? "YES" : "NO"); else SqlNull(v[15]);
  if (!disk) SqlText(v[16], p.collocate == 2 ? "FILESPACE" : p.collocate != 0 ? "YES" : "NO"); else SqlNull(v[16]);
  if (!disk && !nas) SqlSmall(v[17], p.reclaim); else SqlNull(v[17]);
  if (!disk) SqlInt(v[18], p.maxScratch); else SqlNull(v[18]);
  if (!disk) SqlSmall(v[19], p.reuseDelay); else SqlNull(v[19]);
  if (migrating) SqlText(v[20], MessageText(q->status.migrationRunning != 0 ? 23401 : 23402)); else SqlNull(v[20]);
  if (migrating) SqlDouble(v[21], q->status.mbMigrated); else SqlNull(v[21]);
  if (migrating) SqlInt(v[22], q->status.migrationSeconds); else SqlNull(v[22]);
  if (!disk && !nas) SqlText(v[23], MessageText(q->status.reclamationRunning != 0 ? 23401 : 23402)); else SqlNull(v[23]);
  if (!disk && !nas && (q->status.migrationRunning != 0 || q->status.reclamationRunning != 0)) SqlText(v[24], q->status.activeVolume);
  else SqlNull(v[24]);
  PackedDate changed = DateFromBytes(p.date);
  // Stricter than the table, which looks only at the year: without an administrator name the
  // timestamp is NULL even if a date is stored.
  if (p.admin[0] != '\0' && changed.year != 0) {
    if (v[25] != nullptr) sqlValue_SetTimestamp(v[25], dt2sql(&changed));
  } else {
    SqlNull(v[25]);
  }
  if (p.admin[0] != '\0') SqlText(v[26], p.admin); else SqlNull(v[26]);
  if (p.reclaimPool[0] != '\0' && !nas) SqlText(v[27], p.reclaimPool); else SqlNull(v[27]);
  if (migrating) SqlInt(v[28], p.migDelay); else SqlNull(v[28]);
  if (migrating) SqlText(v[29], p.migContinue != 0 ? "YES" : "NO"); else SqlNull(v[29]);
  static const char* const kFormats[] = {"Native", "NetApp Dump", "NONblock", "HMZ Dump"};
  if (p.dataFormat >= 0 && p.dataFormat <= 3) SqlText(v[30], kFormats[p.dataFormat]); else SqlNull(v[30]);
  std::vector<const char*> names = SortedCopyPools(*q);
  if (!names.empty()) {
    std::string joined;
    // The names are joined with commas, where the table uses line breaks: copy pools B and A give
    // "A,B".
    for (const char* n : names) joined += (joined.empty() ? "" : ",") + std::string(n);
    SqlText(v[31], joined);
  } else {
    SqlNull(v[31]);
  }
  // Copy pools themselves are excluded here in addition to pools without a list; the table tests
  // only the count.
  if (!copy && !names.empty()) SqlText(v[32], p.copyContinue != 0 ? "YES" : "NO"); else SqlNull(v[32]);
  SqlText(v[33], p.crcData != 0 ? "YES" : "NO");
  // The names vector points into this list, so it is freed only after slots 31 and 32 are done. No
  // return lies between NextPool's success and this line.
  FreeCopyPools(q);
  return 0;
}

void AdmSTGPOOLS_Close(void* cursor, void*) {
  auto* q = static_cast<PoolQueryRecord*>(cursor);
  if (q == nullptr) return;
  // The record holds the open query, so it is closed before its memory goes. The list may remain
  // from an interrupted fetch and is freed as well.
  ClosePoolQuery(q);
  FreeCopyPools(q);
  PK_FREE(q);
}
