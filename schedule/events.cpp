// Scheduled events as administrators see them: QUERY EVENT and the SQL
// table EVENTS, both walking the windows of the matching schedules in time
// order (the schedule item list) and showing each window's event row or the
// status the window has without one. See schedule/README.md ("Events").
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/sqltab.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "schedule/cs_sched_int.h"
#include "contract/sm.h"
#include "sql/sql.h"
#include "table/tb.h"

using namespace cs;

namespace {

constexpr int kEventColumns = 13;
constexpr int32_t kFuture = 4096;
constexpr int32_t kPending = 8192;
constexpr int32_t kUncertain = 16384;

struct StatusText {
  int32_t status;
  int message;
  const char* word;
  int gui;
};
const StatusText kStatuses[] = {
    {CS_EVENT_STARTED, 23506, "Started", 1},        {CS_EVENT_RESTARTED, 23507, "Restarted", 2},
    {CS_EVENT_MISSED, 23508, "Missed", 3},          {CS_EVENT_SEVERED, 23509, "Severed", 4},
    {CS_EVENT_FAILED, 23510, "Failed", 5},          {CS_EVENT_COMPLETED, 23511, "Completed", 6},
    {64, 23556, "Failed", 5},                       {CS_EVENT_IN_PROGRESS, 23646, "In Progress", 10},
    {kFuture, 23513, "Future", 7},                  {kPending, 23514, "Pending", 8},
    {kUncertain, 23515, "Uncertain", 9},
};
constexpr StatusText kUnknownStatus = {0, 23400, "(?)", -9999};

const StatusText& Status(int32_t status) {
  for (const StatusText& s : kStatuses)
    if (s.status == status) return s;
  return kUnknownStatus;
}

}  // namespace

int GetStatusMsgNo(int32_t status) { return Status(status).message; }

int GetResultMsgNo(int32_t result) {
  if (result == 25) return 23526;
  if (result >= 0 && result <= 20) return 23517 + result;
  return 23521;
}

// ---------------------------------------------------------------------------
// The schedule item list
// ---------------------------------------------------------------------------

namespace cs {

// One schedule with its current window.
struct SchedItem {
  std::string domain, schedule;
  ScheduleTimes times;
  PackedDate lastChange;
  PackedDate next, deadline;
};

namespace {

bool Roll(const SchedItem& item, PackedDate reference, PackedDate* next, PackedDate* deadline) {
  const ScheduleTimes& t = item.times;
  return CsRollForwardSched(t.start, t.duration, t.durationUnits, t.period, t.periodUnits, t.dayOfWeek, reference,
                            next, deadline, nullptr) == 0;
}

bool Over(const SchedItem& item, PackedDate end) {
  return item.next.year == DATE_NONE_YEAR || CmpDate(item.next, item.times.expiration) > 0 ||
         CmpDate(item.next, end) > 0;
}

}  // namespace

int InitSchedList(tmTxnDesc* txn, const std::string& domainPattern, const std::string& schedulePattern,
                  PackedDate begin, PackedDate end, std::vector<SchedItem>* list) {
  list->clear();
  TableHandle* schedules = nullptr;
  int rc = tbOpenScan(txn, kSchedulesTable, &schedules);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kSchedulesTable);
    return 4;
  }
  if (tbSearchBounds(schedules, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    tbCloseScan(txn, schedules);
    outMsgf(105, __FILE__, __LINE__, kSchedulesTable);
    return 4;
  }
  for (;;) {
    ColumnVector row[kScheduleColumns] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(schedules, row, buffer, static_cast<int>(sizeof buffer));
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) {
      tbCloseScan(txn, schedules);
      outMsgf(106, __FILE__, __LINE__, rc, kSchedulesTable);
      return 4;
    }
    char d[kMaxName + 1], n[kMaxName + 1];
    SchedItem item;
    if (!ReadSchedule(row, d, n, &item.times)) continue;
    item.domain = d;
    item.schedule = n;
    if (!Matches(item.domain, domainPattern) || !Matches(item.schedule, schedulePattern)) continue;
    pkYieldThread();
    item.lastChange = IsDate(row[14]) ? DateOf(row[14]) : DATE_NONE;
    bool once = item.times.periodUnits == csTimeOnce;
    if (!Roll(item, begin, &item.next, &item.deadline)) continue;
    if (item.next.year != DATE_NONE_YEAR && CmpDate(item.next, begin) < 0) {
      if (once) continue;
      if (!Roll(item, item.deadline, &item.next, &item.deadline)) continue;
    }
    // Windows that ended before the schedule was last changed are not shown.
    if (item.next.year != DATE_NONE_YEAR && CmpDate(item.lastChange, item.deadline) >= 0) {
      if (once) continue;
      if (!Roll(item, item.lastChange, &item.next, &item.deadline)) continue;
    }
    if (Over(item, end)) continue;
    list->push_back(item);
  }
  tbCloseScan(txn, schedules);
  return 0;
}

// The item whose window starts first (the first in list order on ties), or
// -1.
int NextSchedItem(const std::vector<SchedItem>& list) {
  int best = -1;
  for (size_t i = 0; i < list.size(); ++i)
    if (best < 0 || CmpDate(list[i].next, list[static_cast<size_t>(best)].next) < 0) best = static_cast<int>(i);
  return best;
}

// Moves the item to its next window, or removes it.
void RollForwardItem(std::vector<SchedItem>* list, int index, PackedDate end) {
  SchedItem& item = (*list)[static_cast<size_t>(index)];
  bool keep = item.times.periodUnits != csTimeOnce && Roll(item, item.deadline, &item.next, &item.deadline) &&
              !Over(item, end);
  if (!keep) list->erase(list->begin() + index);
  pkYieldThread();
}

}  // namespace cs

namespace {

// The status shown for a window: the event's (a Started or Restarted event
// of a window that ended while no scheduler session of the node runs it is
// In Progress), or the status of a window without an event.
int32_t ShownStatus(int32_t node, const SchedItem& item, bool hasEvent, int32_t status, PackedDate now,
                    PackedDate deletedThrough) {
  if (hasEvent) {
    bool running = status == CS_EVENT_STARTED || status == CS_EVENT_RESTARTED || status == CS_EVENT_IN_PROGRESS;
    if (node != 0 && running && CmpDate(now, item.deadline) > 0 &&
        smFindSchedSession(node, item.schedule.c_str(), static_cast<int>(item.schedule.size()), item.next) == 0)
      return CS_EVENT_IN_PROGRESS;
    return status;
  }
  if (CmpDate(now, item.next) < 0) return kFuture;
  if (CmpDate(now, item.deadline) < 0) return kPending;
  if (CmpDate(item.next, deletedThrough) < 0) return kUncertain;
  return CS_EVENT_MISSED;
}

struct EventRow {
  bool found = false;
  int32_t status = 0, result = CS_NO_RESULT;
  PackedDate actual = DATE_NONE, completed = DATE_NONE;
};

// The event of (node, item's window): 0, or 4 after message 2706.
int FetchEvent(TableHandle* events, int32_t node, const SchedItem& item, EventRow* event) {
  ColumnVector e[kEventColumns] = {};
  unsigned char startBytes[PACKED_DATE_LENGTH];
  SetInt(e[0], TB_COL_INT32, node);
  SetText(e[1], item.domain.c_str());
  SetText(e[2], item.schedule.c_str());
  SetDate(e[3], startBytes, item.next);
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbFetch(events, e, buffer, static_cast<int>(sizeof buffer));
  *event = EventRow{};
  if (rc == TB_NOT_FOUND) return 0;
  if (rc != TB_OK) {
    outMsgf(2706, __FILE__, __LINE__, rc);
    return 4;
  }
  event->found = true;
  event->status = e[7].type == TB_COL_INT32 ? tbIntColumn(e[7], 0) : 0;
  event->result = e[8].type == TB_COL_INT32 ? tbIntColumn(e[8], CS_NO_RESULT) : CS_NO_RESULT;
  if (IsDate(e[4])) event->actual = DateOf(e[4]);
  if (IsDate(e[5])) event->completed = DateOf(e[5]);
  return 0;
}

bool RealDate(PackedDate d) { return d.year != 0 && d.year != 255; }

void DateCell(OutputStream* out, int tag, PackedDate d) {
  if (RealDate(d))
    outTabDateTime(out, tag, d.year + 1900, d.mon, d.day, d.hour, d.min, d.sec);
  else
    outTabSkip(out, tag);
}

enum Format { fmtStandard = 0, fmtDetailed = 1, fmtGui = 2 };

void BeginEventTable(OutputStream* out, int format, bool client) {
  struct Column {
    int width, alignment, heading;
  };
  std::vector<Column> c;
  if (format == fmtStandard) {
    c = {{20, 0, 23345}, {20, 0, 23346}, {13, 0, 23330}};
    if (client) c.push_back({13, 0, 23290});
    c.push_back({9, 0, 23348});
  } else {
    if (client) c.push_back({30, 0, 23230});
    c.push_back({30, 0, 23330});
    if (client) c.push_back({20, 0, 23290});
    c.insert(c.end(), {{20, 0, 23345}, {20, 0, 23346}, {20, 0, 23347}, {15, 0, 23348}});
    if (format == fmtGui) c.push_back({15, 0, 23349});
    if (client) {
      c.push_back({15, 1, 23350});
    } else {
      c.push_back({15, 0, 23350});
      c.push_back({21, 1, 23353});
    }
  }
  outBeginTable(out, static_cast<int>(c.size()));
  for (const Column& col : c) outTabColumn(out, col.width, col.alignment, col.heading);
}

void outputState(int32_t status, OutputStream* out, int numeric) {
  if (numeric)
    outTabInt(out, 819, Status(status).gui);
  else
    outTabText(out, 818, Status(status).message);
}

void outputEvent(OutputStream* out, int format, bool client, const SchedItem& item, const char* node,
                 const EventRow& event, int32_t shown) {
  if (format == fmtStandard) {
    DateCell(out, 815, item.next);
    DateCell(out, 816, event.found ? event.actual : DATE_NONE);
    outTabString(out, 800, item.schedule.c_str(), static_cast<int>(item.schedule.size()));
    if (client) outTabString(out, 700, node, static_cast<int>(std::strlen(node)));
    outputState(shown, out, 0);
    return;
  }
  if (client) outTabString(out, 500, item.domain.c_str(), static_cast<int>(item.domain.size()));
  outTabString(out, 800, item.schedule.c_str(), static_cast<int>(item.schedule.size()));
  if (client) outTabString(out, 700, node, static_cast<int>(std::strlen(node)));
  DateCell(out, 815, item.next);
  DateCell(out, 816, event.found ? event.actual : DATE_NONE);
  DateCell(out, 817, event.found ? event.completed : DATE_NONE);
  outputState(shown, out, 0);
  if (format == fmtGui) outputState(shown, out, 1);
  bool ended = event.found && (shown == CS_EVENT_COMPLETED || shown == CS_EVENT_FAILED);
  if (ended)
    outTabInt(out, 820, event.result);
  else
    outTabSkip(out, 820);
  if (!client) {
    if (ended)
      outTabText(out, 822, GetResultMsgNo(event.result));
    else
      outTabSkip(out, 822);
  }
}

struct EventQuery {
  int format = fmtStandard;
  bool exceptionsOnly = false;
  bool administrative = false;
  bool nodesGiven = false;
  std::vector<int32_t> nodes;
  PackedDate deletedThrough = DATE_NONE;
  bool printed = false;
};

bool Listed(const std::vector<int32_t>& nodes, int32_t id) {
  for (int32_t n : nodes)
    if (n == id) return true;
  return false;
}

// One window of one schedule for every association that the query takes:
// 0 or 4.
int processSchedItem(const SchedItem& item, EventQuery* q, OutputStream* out, tmTxnDesc* txn, PackedDate now) {
  TableHandle *associations = nullptr, *events = nullptr;
  int rc = tbOpen(txn, kAssociationTable, &associations);
  if (rc == TB_OK) rc = tbOpen(txn, kEventTable, &events);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kEventTable);
    return 4;
  }
  ColumnVector bound[kAssociationColumns] = {};
  SetScheduleKey(bound, item.domain.c_str(), item.schedule.c_str());
  if (tbSearchBounds(associations, bound, 2, 0, bound, 2, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kAssociationTable);
    return 4;
  }
  for (;;) {
    ColumnVector a[kAssociationColumns] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(associations, a, buffer, static_cast<int>(sizeof buffer));
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != TB_OK || a[2].type != TB_COL_INT32) return 4;
    int32_t node = tbIntColumn(a[2], 0);
    if (q->administrative != (node == 0)) continue;
    if (q->nodesGiven && !Listed(q->nodes, node)) continue;
    if (IsDate(a[3]) && CmpDate(DateOf(a[3]), item.deadline) >= 0) continue;
    EventRow event;
    if (FetchEvent(events, node, item, &event) != 0) return 4;
    int32_t shown = ShownStatus(node, item, event.found, event.status, now, q->deletedThrough);
    if (q->exceptionsOnly) {
      if (event.found) {
        if (shown == CS_EVENT_STARTED || shown == CS_EVENT_RESTARTED || shown == CS_EVENT_COMPLETED ||
            shown == CS_EVENT_IN_PROGRESS)
          continue;
      } else {
        bool indefinite = item.times.durationUnits == csTimeIndefinite;
        if (indefinite ||
            CmpDate(now, CsIncrementTime(item.next, item.times.duration, item.times.durationUnits)) <= 0 ||
            CmpDate(item.next, q->deletedThrough) < 0)
          continue;
      }
    }
    char name[ADM_NODE_NAME_MAX + 1] = "";
    if (node != 0 && !NodeName(txn, node, name)) return 4;
    if (!q->printed) BeginEventTable(out, q->format, !q->administrative);
    q->printed = true;
    outputEvent(out, q->format, !q->administrative, item, name, event, shown);
  }
}

PackedDate DeletedThrough() {
  csVars* anchor = Anchor();
  if (anchor == nullptr) return DATE_NONE;
  pkAcquireMutex(&anchor->mutex);
  PackedDate d = anchor->eventsDeletedThrough;
  pkReleaseMutex(&anchor->mutex);
  return d;
}

}  // namespace

// ---------------------------------------------------------------------------
// QUERY EVENT
// ---------------------------------------------------------------------------

int csQueryEvent(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  const char* cmdName = command->commandName;
  tmTxnDesc* txn = command->transaction;
  EventQuery q;
  q.deletedThrough = DeletedThrough();
  PackedDate now;
  LocalDate(&now);
  PackedDate begin = now, end = now;
  begin.hour = 0, begin.min = 0, begin.sec = 0;
  end.hour = 23, end.min = 59, end.sec = 59;
  const char *beginDate = nullptr, *beginTime = nullptr, *endDate = nullptr, *endTime = nullptr;
  std::string nodeList;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    std::string keyword = Upper(command->tokens[i]);
    const char* value = command->values[i];
    if (value == nullptr) {
      outTextf(out, 2020, cmdName, command->tokens[i]);
      return RC_SYNTAX;
    }
    std::string v = Upper(value);
    if (Abbrev(keyword.c_str(), "TYPE", 1)) {
      if (Abbrev(v.c_str(), "ADMINISTRATIVE", 1)) q.administrative = true;
      else if (Abbrev(v.c_str(), "CLIENT", 1)) q.administrative = false;
      else {
        outTextf(out, 2647, cmdName, value);
        return RC_SYNTAX;
      }
    } else if (Abbrev(keyword.c_str(), "NODES", 1)) {
      q.nodesGiven = true;
      nodeList = v;
    } else if (Abbrev(keyword.c_str(), "BEGINDATE", 6)) {
      beginDate = value;
    } else if (Abbrev(keyword.c_str(), "BEGINTIME", 6)) {
      beginTime = value;
    } else if (Abbrev(keyword.c_str(), "ENDDATE", 4)) {
      endDate = value;
    } else if (Abbrev(keyword.c_str(), "ENDTIME", 4)) {
      endTime = value;
    } else if (Abbrev(keyword.c_str(), "EXCEPTIONSONLY", 2)) {
      if (Abbrev(v.c_str(), "NO", 1)) q.exceptionsOnly = false;
      else if (Abbrev(v.c_str(), "YES", 1)) q.exceptionsOnly = true;
      else {
        outTextf(out, 2636, cmdName, value);
        return RC_SYNTAX;
      }
    } else if (Abbrev(keyword.c_str(), "FORMAT", 1)) {
      if (Abbrev(v.c_str(), "STANDARD", 1)) q.format = fmtStandard;
      else if (Abbrev(v.c_str(), "DETAILED", 1)) q.format = fmtDetailed;
      else if (Abbrev(v.c_str(), "GUI", 1)) q.format = fmtGui;
      else {
        outTextf(out, 2627, cmdName, value);
        return RC_SYNTAX;
      }
    } else {
      outTextf(out, 2020, cmdName, command->tokens[i]);
      return RC_SYNTAX;
    }
  }
  std::string domainPattern, schedulePattern;
  if (q.administrative) {
    if (command->positionalCount < 3) {
      outTextf(out, 2022, cmdName);
      return RC_SYNTAX;
    }
    if (command->positionalCount > 3) {
      outTextf(out, 2023, cmdName, command->tokens[3]);
      return RC_SYNTAX;
    }
    if (!ReadPattern(command, 2, 2600, &schedulePattern)) return RC_SYNTAX;
    domainPattern = kServerCmdDomain;
    if (q.nodesGiven) {
      outTextf(out, 2757, cmdName);
      return RC_SYNTAX;
    }
  } else {
    if (command->positionalCount > 4) {
      outTextf(out, 2023, cmdName, command->tokens[4]);
      return RC_SYNTAX;
    }
    if (command->positionalCount < 4) {
      outTextf(out, 2022, cmdName);
      return RC_SYNTAX;
    }
    if (!ReadPattern(command, 2, 1560, &domainPattern) || !ReadPattern(command, 3, 2600, &schedulePattern))
      return RC_SYNTAX;
  }
  if (beginDate != nullptr && ParseDate(beginDate, &begin) != 0) {
    outTextf(out, 2631, beginDate);
    return RC_SYNTAX;
  }
  if (beginTime != nullptr && ParseTime(beginTime, &begin) != 0) {
    outTextf(out, 2632, beginTime);
    return RC_SYNTAX;
  }
  if (endDate == nullptr) end.year = begin.year, end.mon = begin.mon, end.day = begin.day;
  if (endDate != nullptr && ParseDate(endDate, &end) != 0) {
    outTextf(out, 2633, endDate);
    return RC_SYNTAX;
  }
  if (endTime != nullptr) {
    if (ParseTime(endTime, &end) != 0) {
      outTextf(out, 2634, endTime);
      return RC_SYNTAX;
    }
    if (std::strlen(endTime) <= 7) end.sec = 59;
  }
  if (CmpDate(begin, end) > 0) {
    char b[DATETIME_TEXT_SIZE + 16], e[DATETIME_TEXT_SIZE + 16];
    outTextf(out, 2635, cmdName, CsShowDate(out, begin, b), CsShowDate(out, end, e));
    return RC_SYNTAX;
  }
  if (q.nodesGiven) {
    AdmNodeIdList list{0, nullptr};
    int rc = admMatchNodes(command, nullptr, nodeList.c_str(), &list);
    if (list.ids != nullptr) {
      q.nodes.assign(list.ids, list.ids + list.count);
      PK_FREE(list.ids);
    }
    if (rc != 0) return RC_ERROR;
    if (q.nodes.empty()) {
      outTextf(out, 2624, cmdName);
      return RC_NOTFOUND;
    }
  }
  if (CsLockUniverse(txn, isLock) != 0) {
    outTextf(out, 2033, cmdName);
    return RC_NOLOCK;
  }
  std::vector<SchedItem> list;
  int rc = InitSchedList(txn, domainPattern, schedulePattern, begin, end, &list);
  if (rc != 0) {
    OUT_DIAG("Error %d initializing schedule list.\n", rc);
    outTextf(out, 2032, cmdName);
    return RC_ERROR;
  }
  if (list.empty()) {
    outTextf(out, 2034, cmdName);
    return RC_NOTFOUND;
  }
  if (TR_ENABLED(TR_SCHED)) {
    TrPrintf(__FILE__, __LINE__, "Schedule list contains:\n");
    for (const SchedItem& item : list)
      TrPrintf(__FILE__, __LINE__, "  %s : %s\n", item.domain.c_str(), item.schedule.c_str());
  }
  while (!list.empty()) {
    int at = NextSchedItem(list);
    if (processSchedItem(list[static_cast<size_t>(at)], &q, out, txn, now) != 0) {
      OUT_DIAG("Error %d processing schedule item.\n", 4);
      outTextf(out, 2032, cmdName);
      if (q.printed) outEndTable(out);
      return RC_ERROR;
    }
    RollForwardItem(&list, at, end);
  }
  return cs::EndQueryOutput(command, q.printed, true);
}

// ---------------------------------------------------------------------------
// EVENTS
// ---------------------------------------------------------------------------

const SqlColumnDesc csEventsColumns[CS_EVENTS_COLUMNS] = {
    {"SCHEDULED_START", SQL_TYPE_TIMESTAMP, 0, 0, 0, 23345}, {"ACTUAL_START", SQL_TYPE_TIMESTAMP, 0, 0, 1, 23346},
    {"DOMAIN_NAME", SQL_TYPE_VARCHAR, 30, 0, 1, 23230},      {"SCHEDULE_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, 23330},
    {"NODE_NAME", SQL_TYPE_VARCHAR, 64, 0, 1, 23290},        {"STATUS", SQL_TYPE_VARCHAR, 10, 0, 1, 23348},
    {"RESULT", SQL_TYPE_INTEGER, 0, 0, 1, 23350},            {"REASON", SQL_TYPE_VARCHAR, 80, 0, 1, 23353},
};
const SqlIndexDesc csEventsIndex[1] = {{0, 0}};

namespace {

struct EventFetchState {
  tmTxnDesc* transaction = nullptr;
  std::vector<SchedItem> items;
  int current = -1;
  PackedDate begin{}, end{}, deletedThrough{};
  TableHandle* associations = nullptr;
  TableHandle* events = nullptr;
};

void SqlTimestampDate(SqlValue* value, PackedDate d) {
  if (value == nullptr) return;
  if (!RealDate(d))
    SqlNull(value);
  else
    sqlValue_SetTimestamp(value, dt2sql(&d));
}

}  // namespace

int csEVENTS_Open(void*, void* context, void** cursor) {
  *cursor = nullptr;
  auto* state = new (std::nothrow) EventFetchState;
  if (state == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "eventFetchState", static_cast<int>(sizeof(EventFetchState)));
    return SQL_TABLE_FAILURE;
  }
  state->transaction = static_cast<tmTxnDesc*>(context);
  int rc = tbOpenScan(state->transaction, kAssociationTable, &state->associations);
  if (rc == TB_OK) rc = tbOpen(state->transaction, kEventTable, &state->events);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kEventTable);
    if (state->associations != nullptr) tbCloseScan(state->transaction, state->associations);
    delete state;
    return SQL_TABLE_FAILURE;
  }
  state->deletedThrough = DeletedThrough();
  *cursor = state;
  return 0;
}

int csEVENTS_Reset(void* cursor, void*, SqlValue** startKey, int startPrefixCount, int) {
  auto* state = static_cast<EventFetchState*>(cursor);
  if (state == nullptr) return SQL_TABLE_FAILURE;
  state->items.clear();
  state->current = -1;
  LocalDate(&state->end);
  state->begin = state->end;
  state->begin.hour = 0, state->begin.min = 0, state->begin.sec = 0;
  if (startPrefixCount > 0 && startKey != nullptr && startKey[0] != nullptr && !startKey[0]->nullFlag &&
      startKey[0]->typeClass == SQL_CLASS_TIMESTAMP)
    state->begin = sql2dt(startKey[0]->part.timestamp.date, startKey[0]->part.timestamp.time);
  std::string all = "*";
  EncodePattern(all.data(), 1);
  int rc = InitSchedList(state->transaction, all, all, state->begin, state->end, &state->items);
  if (rc != 0) {
    OUT_DIAG("Error %d initializing schedule list.\n", rc);
    return SQL_TABLE_FAILURE;
  }
  return 0;
}

int csEVENTS_Fetch(void* cursor, void*, SqlValue** row) {
  auto* state = static_cast<EventFetchState*>(cursor);
  if (state == nullptr) return SQL_TABLE_FAILURE;
  PackedDate now;
  LocalDate(&now);
  for (;;) {
    if (state->current < 0) {
      state->current = NextSchedItem(state->items);
      if (state->current < 0) return SQL_NO_MORE_ROWS;
      const SchedItem& item = state->items[static_cast<size_t>(state->current)];
      ColumnVector bound[kAssociationColumns] = {};
      SetScheduleKey(bound, item.domain.c_str(), item.schedule.c_str());
      if (tbSearchBounds(state->associations, bound, 2, 0, bound, 2, 0) != TB_OK) {
        outMsgf(105, __FILE__, __LINE__, kAssociationTable);
        return SQL_NO_MORE_ROWS;
      }
    }
    const SchedItem& item = state->items[static_cast<size_t>(state->current)];
    ColumnVector a[kAssociationColumns] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    int rc = tbFetchNext(state->associations, a, buffer, static_cast<int>(sizeof buffer));
    if (rc != TB_OK || a[2].type != TB_COL_INT32) {
      RollForwardItem(&state->items, state->current, state->end);
      state->current = -1;
      if (rc != TB_OK && rc != TB_NOT_FOUND) return SQL_TABLE_FAILURE;
      continue;
    }
    int32_t node = tbIntColumn(a[2], 0);
    EventRow event;
    if (FetchEvent(state->events, node, item, &event) != 0) return SQL_TABLE_FAILURE;
    if (row == nullptr) return 0;
    int32_t shown = ShownStatus(node, item, event.found, event.status, now, state->deletedThrough);
    SqlTimestampDate(row[0], item.next);
    SqlTimestampDate(row[1], event.found ? event.actual : DATE_NONE);
    if (node == 0) {
      SqlNull(row[2]);
      SqlNull(row[4]);
    } else {
      SqlText(row[2], item.domain);
      char name[ADM_NODE_NAME_MAX + 1] = "";
      SqlText(row[4], NodeName(state->transaction, node, name) && name[0] != '\0' ? name : "?");
    }
    SqlText(row[3], item.schedule);
    SqlText(row[5], Status(shown).word);
    bool ended = event.found && (shown == CS_EVENT_COMPLETED || shown == CS_EVENT_FAILED);
    if (row[6] != nullptr) {
      if (ended)
        row[6]->vector->SetInteger(row[6], event.result);
      else
        SqlNull(row[6]);
    }
    if (row[7] != nullptr) {
      char reason[OUT_MAX_MESSAGE + 1];
      if (ended && node == 0 && outFmtMsgf(reason, GetResultMsgNo(event.result)) > 0)
        SqlText(row[7], reason);
      else
        SqlNull(row[7]);
    }
    return 0;
  }
}

void csEVENTS_Close(void* cursor, void*) {
  auto* state = static_cast<EventFetchState*>(cursor);
  if (state == nullptr) return;
  if (state->associations != nullptr) tbCloseScan(state->transaction, state->associations);
  delete state;
}
