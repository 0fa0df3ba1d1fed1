// SET OBJECTRANGE: a range of insertion dates turned into a range of object
// ids by a search over "Object.Ids" that passes over imported objects.
#include <cctype>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "inventory/im_int.h"
#include "inventory/im_views.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"

using namespace im;

namespace {

constexpr int kMaxProbes = 1000;

struct Obj {
  uint64_t id;
  PackedDate date;
};

struct SearchState {
  tmTxnDesc* txn;
  TableHandle* ids;
  int alternate;
};

unsigned Hi(uint64_t v) { return static_cast<unsigned>(v >> 32); }
unsigned Lo(uint64_t v) { return static_cast<unsigned>(v); }

// The insertion date of an object by its copy type: 0, or a code.
int ObjectDate(tmTxnDesc* txn, uint64_t id, int copyType, PackedDate* date) {
  ColumnVector row[19];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc;
  switch (copyType) {
    case 1:
      rc = ImGetBackupRow(txn, id, row, buffer, sizeof buffer, nullptr, nullptr);
      if (rc == 0) *date = GetDate(row[8]);
      return rc;
    case 2:
      rc = ImGetArchiveRow(txn, id, row, buffer, sizeof buffer, nullptr);
      if (rc == 0) *date = GetDate(row[7]);
      return rc;
    case 4:
      rc = ImGetSpaceMgRow(txn, id, row, buffer, sizeof buffer, nullptr);
      if (rc == 0) *date = GetDate(row[5]);
      return rc;
    default:
      OUT_DIAG("GETMIDOBJ: Failed to identify object %u,%u type. Type=%d \n", Hi(id), Lo(id), copyType);
      return IM_INTERNAL;
  }
}

// The row at or below (`floor`) or at or above the id: 0 and the row.
int Near(SearchState* s, uint64_t id, bool floor, ColumnVector* row, unsigned char* buffer) {
  std::memset(row, 0, sizeof(ColumnVector) * 12);
  Int64(row[0], id);
  int rc = floor ? tbFloor(s->ids, row, 1, buffer, TB_ROW_BUFFER_SIZE)
                 : tbCeil(s->ids, row, 1, buffer, TB_ROW_BUFFER_SIZE);
  if (rc != 0) outMsgf(106, __FILE__, __LINE__, rc, kObjectIds);
  return rc;
}

// One probe near the middle of (low, high).
int GetMidObj(uint64_t low, uint64_t high, uint64_t* found, PackedDate* date, bool* usable, SearchState* s) {
  *found = 0;
  *usable = false;
  uint64_t mid = low / 2 + high / 2 + (low & high & 1);
  TRACE(TR_SETOBJRANGE, "GETMIDOBJ: Calculated ObjId results:\n%u,%u\n", Hi(mid), Lo(mid));
  ColumnVector row[12];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  bool floor = s->alternate == 0;
  s->alternate = floor ? 1 : 0;
  if (Near(s, mid, floor, row, buffer) != 0) return IM_INTERNAL;
  uint64_t id = GetInt64(row[0]);
  if (id == low) {
    s->alternate = 0;
    if (Near(s, mid, false, row, buffer) != 0) return IM_INTERNAL;
  } else if (id == high) {
    if (Near(s, mid, true, row, buffer) != 0) return IM_INTERNAL;
  }
  id = GetInt64(row[0]);
  TRACE(TR_SETOBJRANGE, "GETMIDOBJ: Postbounds Check, Found Actual ObjId result:\n%u,%u\n", Hi(id), Lo(id));
  *found = id;
  if (IsNull(row[9])) {
    TRACE(TR_SETOBJRANGE, "GETMIDOBJ: NULL Header size found.  Object: %u,%u \n", Hi(id), Lo(id));
    return 0;
  }
  if (tbIntColumn(row[9], 0) == 0) {
    TRACE(TR_SETOBJRANGE, "GETMIDOBJ: Import Object Found.  Object: %u,%u \n", Hi(id), Lo(id));
    return 0;
  }
  int rc = ObjectDate(s->txn, id, tbIntColumn(row[1], 0), date);
  if (rc != 0) {
    *found = 0;
    return rc;
  }
  *usable = true;
  return 0;
}

int ExtraRounds(const Obj& low, const Obj& high) {
  int64_t seconds = (low.date.year == 0 || high.date.year == 0) ? -1 : SecondsBetween(low.date, high.date);
  if (seconds < 0) seconds = -seconds;
  if (low.date.year == 0 || high.date.year == 0 || seconds <= 3599) return 0;
  if (seconds <= 86399) return 1;
  if (seconds <= 863999) return 2;
  return 3;
}

// One bound: 0 and the object in *bound, or RC_ERROR.
int Search(SearchState* s, PackedDate target, Obj low, Obj high, bool upper, Obj* bound) {
  const char* side = upper ? "Upper" : "Lower";
  int history = 0;
  const Obj first = low, last = high;
  for (int probes = 0;; ++probes) {
    if (probes >= kMaxProbes) {
      OUT_DIAG("SETOBJECT: %s bound: Reached maximum limit for number of searches. \nlowBound: %u,%u  upBound: %u,%u "
               "firstObj: %u,%u lastObj: %u,%u\n",
               side, Hi(low.id), Lo(low.id), Hi(high.id), Lo(high.id), Hi(first.id), Lo(first.id), Hi(last.id),
               Lo(last.id));
      return RC_ERROR;
    }
    Obj probe{};
    bool usable = false;
    uint64_t m = 0, left = 0, right = 0;
    if (GetMidObj(low.id, high.id, &m, &probe.date, &usable, s) != 0) return RC_ERROR;
    probe.id = m;
    if (!usable) {
      if (GetMidObj(low.id, m, &left, &probe.date, &usable, s) != 0) return RC_ERROR;
      probe.id = left;
    }
    if (!usable) {
      if (GetMidObj(m, high.id, &right, &probe.date, &usable, s) != 0) return RC_ERROR;
      probe.id = right;
    }
    bool split = !usable;
    if (split) {
      if ((history & 3) == 3) {
        TRACE(TR_SETOBJRANGE, "SETOBJECT: Consecutive Splits: upper threshold for split searches reached.  Setting %s "
              "bound and continuing.\n", side);
        *bound = upper ? high : low;
        return 0;
      }
      int rounds = ExtraRounds(low, high);
      for (int r = 0; r < rounds && !usable; ++r) {
        uint64_t p = 0;
        if (GetMidObj(low.id, left, &p, &probe.date, &usable, s) != 0) return RC_ERROR;
        probe.id = p;
        left = p;
        if (usable) break;
        if (GetMidObj(right, high.id, &p, &probe.date, &usable, s) != 0) return RC_ERROR;
        probe.id = p;
        right = p;
      }
      if (!usable) {
        TRACE(TR_SETOBJRANGE, "SETOBJECT: Number Splits: All recent searches returned import objects or directories.  "
              "Threshold reached for search.  Setting %s bounds and continuing. \ncounter=%d\n", side, probes);
        *bound = upper ? high : low;
        return 0;
      }
    }
    history = ((history << 1) | (split ? 1 : 0)) & 3;
    if (probe.id < low.id || probe.id > high.id) {
      OUT_DIAG("SETOBJECT: Search Error: Cross-over between search object & bounds for search. \nlowBound: %u,%u  "
               "upBound: %u,%u Search Object: %u,%u Total Searches: %d\n",
               Hi(low.id), Lo(low.id), Hi(high.id), Lo(high.id), Hi(probe.id), Lo(probe.id), probes);
      return RC_ERROR;
    }
    if (probe.id == low.id || probe.id == high.id) {
      TRACE(TR_SETOBJRANGE, "SETOBJECT: Search object equal to search bounds.\n");
      *bound = probe;
      return 0;
    }
    int cmp = CmpDate(target, probe.date);
    if (cmp == 0) {
      TRACE(TR_SETOBJRANGE, "SETOBJECT: Search object equal to date bounds.\n");
      *bound = probe;
      return 0;
    }
    if (cmp < 0)
      high = probe;
    else
      low = probe;
  }
}

// The first (`last` false) or last object of "Object.Ids" with its date.
int EndObject(SearchState* s, bool last, Obj* obj) {
  int rc = tbSearchBounds(s->ids, nullptr, 0, 0, nullptr, 0, 0);
  if (rc != 0) {
    TRACE(TR_SETOBJRANGE, "SETOBJECT: Failed object ID table search bounds. rc:%d \n", rc);
    outMsgf(105, __FILE__, __LINE__, kObjectIds);
    return RC_ERROR;
  }
  ColumnVector row[12]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  rc = last ? tbFetchPrev(s->ids, row, buffer, sizeof buffer) : tbFetchNext(s->ids, row, buffer, sizeof buffer);
  if (rc != 0) {
    TRACE(TR_SETOBJRANGE, "SETOBJECT: Failed object ID table fetch next. rc:%d  \n", rc);
    outMsgf(106, __FILE__, __LINE__, rc, kObjectIds);
    return RC_ERROR;
  }
  obj->id = GetInt64(row[0]);
  int copyType = tbIntColumn(row[1], 0);
  obj->date = DATE_NONE;
  if (copyType != 1 && copyType != 2 && copyType != 4) {
    OUT_DIAG("SETOBJECT: Failed to identify object %u,%u type. Type=%d \n", Hi(obj->id), Lo(obj->id), copyType);
    return RC_ERROR;
  }
  rc = ObjectDate(s->txn, obj->id, copyType, &obj->date);
  if (rc != 0) {
    const char* from = copyType == 1 ? "backup row" : copyType == 2 ? "archive row" : "space managed row";
    OUT_DIAG("SETOBJECT: Error while getting objId: %u,%u from %s. rc: %d\n", Hi(obj->id), Lo(obj->id), from, rc);
    return RC_ERROR;
  }
  return 0;
}

int Record(const PackedDate& begin, const PackedDate& end, uint64_t low, uint64_t high) {
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    OUT_DIAG("Error beginning IM update transaction.\n");
    return RC_ERROR;
  }
  if (ImLockGlobalAttr(txn, sixLock) != 0) {
    OUT_DIAG("Aborting transaction. Failed to lock IMGA.\n");
    tmAbort(txn);
    return RC_ERROR;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kAttributes, &h);
  if (rc != 0) {
    tmAbort(txn);
    OUT_DIAG("Error %d opening table %s.\n", rc, kAttributes);
    return RC_ERROR;
  }
  ColumnVector row[6]{};
  Text(row[0], kObjRangeKey);
  rc = tbDelete(h, row, nullptr, 0);
  if (rc != 0 && rc != TB_NOT_FOUND) {
    tmAbort(txn);
    OUT_DIAG("Failed to delete row %s rc=%d\n", kObjRangeKey, rc);
    return RC_ERROR;
  }
  unsigned char b1[PACKED_DATE_LENGTH], b2[PACKED_DATE_LENGTH];
  Text(row[0], kObjRangeKey);
  Date(row[1], b1, begin);
  Date(row[2], b2, end);
  Int64(row[3], low);
  Int64(row[4], high);
  Null(row[5]);
  rc = tbInsert(h, row);
  if (rc != 0) {
    tmAbort(txn);
    OUT_DIAG("Failed to insert row %s rc=%d\n", kObjRangeKey, rc);
    return RC_ERROR;
  }
  char text[TM_TSN_TEXT_SIZE + 8];
  rc = tmEnd(txn);
  if (rc != 0) {
    if (rc == TM_ABORTED)
      outMsgf(2183, tmPrtTid(txn, text));
    else
      outMsgf(107, __FILE__, __LINE__, tmPrtTid(txn, text));
    return RC_ERROR;
  }
  return 0;
}

std::string Upper(const char* word) {
  std::string s = word != nullptr ? word : "";
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

namespace im {

int AuthorityAnswer(int rc, const char* command, const char* admin) {
  if (rc == 0) return 0;
  if (rc == 15) {
    outMsgf(2035, command, admin);
    return RC_NOAUTH;
  }
  outMsgf(2032, command);
  return RC_ERROR;
}

}  // namespace im

int imSetObjectRange(admCmdDesc* cmd) {
  int auth = admAuthSystem(cmd);
  if (auth != 0) return AuthorityAnswer(auth, cmd->commandName, cmd->adminName);
  if (cmd->positionalCount > 2) {
    outMsgf(2023, cmd->commandName, cmd->tokens[2]);
    return RC_SYNTAX;
  }
  PackedDate today{};
  LocalDate(&today);
  PackedDate begin{99, 9, 30, 0, 0, 0};
  PackedDate end = today;
  end.hour = 23;
  end.min = 59;
  end.sec = 59;
  for (int i = cmd->firstKeyword; i < cmd->tokenCount; ++i) {
    std::string word = Upper(cmd->tokens[i]);
    const char* value = cmd->values[i];
    bool known = true;
    int rc = 0, message = 0;
    if (value == nullptr || value[0] == '\0') {
      known = false;
    } else if (Abbrev(word.c_str(), "BEGINDATE", 6)) {
      rc = ParseDate(value, &begin), message = 2631;
    } else if (Abbrev(word.c_str(), "BEGINTIME", 6)) {
      rc = ParseTime(value, &begin), message = 2632;
    } else if (Abbrev(word.c_str(), "ENDDATE", 4)) {
      rc = ParseDate(value, &end), message = 2633;
    } else if (Abbrev(word.c_str(), "ENDTIME", 4)) {
      rc = ParseTime(value, &end), message = 2634;
      if (rc == 0 && std::strlen(value) < 8) end.sec = 59;
    } else {
      known = false;
    }
    if (!known) {
      outMsgf(2020, cmd->commandName, cmd->tokens[i]);
      return RC_SYNTAX;
    }
    if (rc != 0) {
      outMsgf(message, value);
      return RC_SYNTAX;
    }
  }
  if (CmpDate(begin, end) > 0) {
    char b[64], e[64];
    FmtDateTime(begin, b);
    FmtDateTime(end, e);
    outMsgf(2635, cmd->commandName, b, e);
    return RC_SYNTAX;
  }
  TRACE(TR_SETOBJRANGE,
        "SETOBJECT: Entering Set ObjectID command. \nbegin %d-%d-%d %d.%d.%d   end %d-%d-%d %d.%d.%d \n", begin.year,
        begin.mon, begin.day, begin.hour, begin.min, begin.sec, end.year, end.mon, end.day, end.hour, end.min,
        end.sec);
  SearchState s{cmd->transaction, nullptr, 0};
  int rc = tbOpen(s.txn, kObjectIds, &s.ids);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kObjectIds);
    return RC_ERROR;
  }
  Obj first{}, last{};
  if (EndObject(&s, false, &first) != 0 || EndObject(&s, true, &last) != 0) return RC_ERROR;
  TRACE(TR_SETOBJRANGE, "SETOBJECT: First Object ID %u,%u  Last Object ID %u,%u\n", Hi(first.id), Lo(first.id),
        Hi(last.id), Lo(last.id));
  Obj lower{}, upper{};
  if (Search(&s, begin, first, last, false, &lower) != 0) return RC_ERROR;
  s.alternate = 0;
  if (Search(&s, end, lower, last, true, &upper) != 0) return RC_ERROR;
  uint64_t high = upper.id + 1;
  if (Record(begin, end, lower.id, high) != 0) return RC_ERROR;
  InventoryAnchor* a = Anchor();
  if (a != nullptr) {
    pkAcquireMutex(&a->imMutex);
    a->objRangeBegin = begin;
    a->objRangeEnd = end;
    a->objRangeLow = lower.id;
    a->objRangeHigh = high;
    pkReleaseMutex(&a->imMutex);
  }
  char b[64], e[64], ld[64], ud[64];
  FmtDateTime(begin, b);
  FmtDateTime(end, e);
  FmtDateTime(lower.date, ld);
  FmtDateTime(upper.date, ud);
  const char* format =
      "SET OBJECTRANGE completed SUCCESSFULLY with begindate of %s and enddate of %s.  Found object ID %u.%u with an "
      "insertion date of: %s for the lower bounds and found object ID %u.%u with an insertion date of: %s for the "
      "upper bounds.\n";
  if (cmd->outputStream != nullptr)
    outPrintf(cmd->outputStream, format, b, e, Hi(lower.id), Lo(lower.id), ld, Hi(high), Lo(high), ud);
  outTee(format, b, e, Hi(lower.id), Lo(lower.id), ld, Hi(high), Lo(high), ud);
  return RC_OK;
}
