// Schedule queries: QUERY SCHEDULE in its four formats, the SQL tables
// CLIENT_SCHEDULES and ADMIN_SCHEDULES, and the words and texts of the
// schedule codes. See schedule/README.md ("Queries").
#include <cstdio>
#include <cstring>
#include <initializer_list>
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
#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "schedule/cs_sched_int.h"
#include "server/cc.h"
#include "sql/sql.h"
#include "table/tb.h"

using namespace cs;

namespace {

// One code with its word and its texts.
struct CodeText {
  int32_t code;
  const char* word;
  int shortText;
  int longText;
  int guiNumber;
};

const CodeText kActionTexts[] = {
    {0, "INCREMENTAL", 23502, 23420, 0}, {1, "SELECTIVE", 23503, 23500, 1},    {2, "ARCHIVE", 23504, 23501, 2},
    {3, "RESTORE", 23541, 23542, 4},     {4, "RETRIEVE", 23543, 23544, 5},     {5, "MACRO", 23545, 23545, 6},
    {6, "COMMAND", 23516, 23447, 7},     {8, "IMAGEBACKUP", 23565, 23564, 8}, {9, "IMAGERESTORE", 23567, 23566, 9},
};
const CodeText kUnitTexts[] = {
    {csTimeSeconds, "SECONDS", 23472, 23463, 0},       {csTimeMinutes, "MINUTES", 23473, 23464, 1},
    {csTimeHours, "HOURS", 23474, 23465, 2},           {csTimeDays, "DAYS", 23475, 23466, 3},
    {csTimeWeeks, "WEEKS", 23476, 23467, 4},           {csTimeMonths, "MONTHS", 23477, 23468, 5},
    {csTimeYears, "YEARS", 23478, 23469, 6},           {csTimeIndefinite, "INDEFINITE", 23480, 23471, 8},
    {csTimeOnce, "ONETIME", 23479, 23470, 7},
};
const CodeText kDayTexts[] = {
    {csDaySunday, "SUNDAY", 23490, 23481, 0},    {csDayMonday, "MONDAY", 23491, 23482, 1},
    {csDayTuesday, "TUESDAY", 23492, 23483, 2},  {csDayWednesday, "WEDNESDAY", 23493, 23484, 3},
    {csDayThursday, "THURSDAY", 23494, 23485, 4}, {csDayFriday, "FRIDAY", 23495, 23486, 5},
    {csDaySaturday, "SATURDAY", 23496, 23487, 6}, {csDayAny, "ANY", 23499, 23499, 70},
    {csDayWeekday, "WEEKDAY", 23497, 23488, 55}, {csDayWeekend, "WEEKEND", 23498, 23489, 22},
};
constexpr CodeText kUnknown = {-1, "(?)", 23400, 23400, -9999};

template <size_t N>
const CodeText& Lookup(const CodeText (&table)[N], int32_t code) {
  for (const CodeText& t : table)
    if (t.code == code) return t;
  return kUnknown;
}

const char* CopyWord(const CodeText& t, char* out) {
  std::strcpy(out, t.word);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Words and texts of the codes
// ---------------------------------------------------------------------------

const char* showAction(int32_t action, char* actionStr) {
  if (actionStr == nullptr) {
    pkLogicAbort("actionStr != NULL", __FILE__, __LINE__, "CSSC002");
    return nullptr;
  }
  return CopyWord(Lookup(kActionTexts, action), actionStr);
}

const char* showDayOfWeek(int32_t day, char* dayStr) {
  if (dayStr == nullptr) {
    pkLogicAbort("dayStr != NULL", __FILE__, __LINE__, "CSSC003");
    return nullptr;
  }
  return CopyWord(Lookup(kDayTexts, day), dayStr);
}

const char* showTimeUnits(int32_t unit, char* timeUnitStr) {
  if (timeUnitStr == nullptr) {
    pkLogicAbort("timeUnitStr != NULL", __FILE__, __LINE__, "CSSC004");
    return nullptr;
  }
  return CopyWord(Lookup(kUnitTexts, unit), timeUnitStr);
}

char* CsShowDate(OutputStream* stream, PackedDate date, char* outdate) {
  if (outdate == nullptr) {
    pkLogicAbort("outdate != NULL", __FILE__, __LINE__, "CSSC001");
    return nullptr;
  }
  if (date.year == 255) {
    std::strcpy(outdate, "+infinite");
  } else if (date.year == 0) {
    std::strcpy(outdate, "-infinite");
  } else {
    int n = outFmtDate(stream, outdate, 1900 + date.year, date.mon, date.day);
    outdate[n] = ' ';
    outFmtTime(stream, outdate + n + 1, date.hour, date.min, date.sec);
  }
  return outdate;
}

namespace {

enum Format { fmtStandard = 0, fmtDetailed = 1, fmtGui = 2, fmtMacro = 3 };

constexpr int kAdminScheduleKind = 2;  // the configuration kind of an administrative schedule

void outputAction(int32_t action, int form, OutputStream* stream) {
  const CodeText& t = Lookup(kActionTexts, action);
  outTabText(stream, 801, form == 1 ? t.longText : t.shortText);
}

void outputInterval(int32_t value, int32_t unit, int format, OutputStream* stream, int tag, int guiTag) {
  const CodeText& t = Lookup(kUnitTexts, unit);
  bool counted = unit >= csTimeSeconds && unit <= csTimeYears;
  outTabBeginAggr(stream);
  if (counted) outTabInt(stream, tag, value);
  outTabText(stream, tag, format == fmtStandard ? t.shortText : t.longText);
  outTabEndAggr(stream);
  if (format == fmtGui) {
    outTabBeginAggr(stream);
    outTabInt(stream, guiTag, counted ? value : 0);
    outTabInt(stream, guiTag, t.guiNumber);
    outTabEndAggr(stream);
  }
}

void outputDayOfWeek(int32_t day, int format, OutputStream* stream, int tag, int guiTag) {
  const CodeText& t = Lookup(kDayTexts, day);
  outTabText(stream, tag, format == fmtStandard ? t.shortText : t.longText);
  if (format == fmtGui) outTabInt(stream, guiTag, t.guiNumber);
}

void DateTimeValue(OutputStream* stream, int tag, PackedDate d) {
  outTabDateTime(stream, tag, d.year + 1900, d.mon, d.day, d.hour, d.min, d.sec);
}

void TextValue(OutputStream* stream, int tag, const std::string& text) {
  if (text.empty())
    outTabSkip(stream, tag);
  else
    outTabString(stream, tag, text.c_str(), static_cast<int>(text.size()));
}

bool ValidDate(const ColumnVector& c, int allowMax) {
  return IsDate(c) && IsValidDateTime(static_cast<const unsigned char*>(c.pointer), PACKED_DATE_LENGTH, 0, allowMax);
}

// A Schedules row as the queries show it. The row is input: `whole` is
// false (after a diagnostic) when a name or text is over its length or a
// column has another type, and such a row is never shown; a code outside
// its list is shown as unknown.
struct View {
  bool whole = false;
  bool codesKnown = false;
  std::string domain, name, description, options, objects, admin;
  int16_t priority = 0;
  PackedDate start{}, expiration{}, changed{};
  bool changedKnown = false;
  int32_t day = 0, duration = 0, durationUnits = 0, period = 0, periodUnits = 0, action = 0;
  bool administrative() const { return domain == kServerCmdDomain; }
};

bool TextColumn(const ColumnVector& c, size_t limit, bool optional, std::string* out) {
  if (c.type == TB_COL_NULL && optional) return true;
  if (c.type != TB_COL_STRING || c.value > limit) return false;
  *out = TextOf(c);
  return true;
}

View ReadView(const ColumnVector* row) {
  View v;
  bool ok = TextColumn(row[0], kMaxName, false, &v.domain) && TextColumn(row[1], kMaxName, false, &v.name) &&
            TextColumn(row[2], 255, true, &v.description) && TextColumn(row[12], 512, true, &v.options) &&
            TextColumn(row[13], 512, true, &v.objects) && TextColumn(row[15], 64, true, &v.admin) &&
            row[3].type == TB_COL_INT16 && ValidDate(row[4], 0) && ValidDate(row[6], 1);
  for (int c : {5, 7, 8, 9, 10, 11}) ok = ok && row[c].type == TB_COL_INT32;
  if (!ok) {
    OUT_DIAG("Schedule %.30s in domain %.30s has a damaged row in table %s; it is not shown.~", v.name.c_str(),
             v.domain.c_str(), kSchedulesTable);
    return v;
  }
  v.whole = true;
  v.priority = static_cast<int16_t>(tbIntColumn(row[3], 0));
  v.start = DateOf(row[4]);
  v.day = tbIntColumn(row[5], -1);
  v.expiration = DateOf(row[6]);
  v.duration = tbIntColumn(row[7], 0);
  v.durationUnits = tbIntColumn(row[8], -1);
  v.period = tbIntColumn(row[9], 0);
  v.periodUnits = tbIntColumn(row[10], -1);
  v.action = tbIntColumn(row[11], -1);
  v.changedKnown = ValidDate(row[14], 0);
  if (v.changedKnown) v.changed = DateOf(row[14]);
  v.codesKnown = Lookup(kUnitTexts, v.durationUnits).code >= 0 && Lookup(kUnitTexts, v.periodUnits).code >= 0 &&
                 Lookup(kDayTexts, v.day).code >= 0 &&
                 (v.action == kActionAdminCommand || Lookup(kActionTexts, v.action).code >= 0);
  return v;
}

// ---------------------------------------------------------------------------
// QUERY SCHEDULE
// ---------------------------------------------------------------------------

struct Column {
  int width, alignment, heading;
};

std::vector<Column> Columns(int format, bool administrative, bool nodes) {
  if (format == fmtStandard) {
    std::vector<Column> c;
    if (!administrative) c.push_back({12, 0, 23050});
    c.push_back({1, 0, 23351});
    c.push_back({16, 0, 23330});
    if (!administrative) c.push_back({6, 0, 23331});
    c.insert(c.end(), {{20, 0, 23336}, {8, 1, 23337}, {6, 1, 23339}, {3, 0, 23051}});
    return c;
  }
  bool gui = format == fmtGui;
  std::vector<Column> c;
  if (!administrative) c.push_back({30, 0, 23230});
  c.insert(c.end(), {{30, 0, 23330}, {30, 0, 23236}});
  if (!administrative) {
    c.push_back({15, 0, 23331});
    if (gui) c.push_back({15, 0, 23332});
    c.insert(c.end(), {{20, 0, 23333}, {20, 0, 23334}});
  } else {
    c.push_back({20, 0, 23352});
  }
  c.insert(c.end(), {{2, 0, 23335}, {20, 0, 23336}, {15, 1, 23337}});
  if (gui) c.push_back({15, 1, 23338});
  c.push_back({15, 1, 23339});
  if (gui) c.push_back({15, 1, 23340});
  c.push_back({15, 0, 23341});
  if (gui) c.push_back({15, 0, 23342});
  c.push_back({20, 0, 23343});
  if (administrative) {
    c.push_back({3, 2, 23354});
    if (gui) c.push_back({15, 1, 23355});
  }
  c.insert(c.end(), {{20, 0, 23187}, {20, 0, 23188}});
  if (nodes) c.push_back({20, 0, 23344});
  c.push_back({20, 0, 25173});
  return c;
}

void BeginTable(OutputStream* out, const std::vector<Column>& columns) {
  outBeginTable(out, static_cast<int>(columns.size()));
  for (const Column& c : columns) outTabColumn(out, c.width, c.alignment, c.heading);
}

void ShowStandard(OutputStream* out, const View& v, PackedDate now) {
  if (!v.administrative()) TextValue(out, 50, v.domain);
  if (CmpDate(now, v.expiration) > 0)
    outTabString(out, 821, "*", 1);
  else
    outTabSkip(out, 821);
  TextValue(out, 800, v.name);
  if (!v.administrative()) outputAction(v.action, 0, out);
  DateTimeValue(out, 806, v.start);
  outputInterval(v.duration, v.durationUnits, fmtStandard, out, 807, 808);
  outputInterval(v.period, v.periodUnits, fmtStandard, out, 809, 810);
  outputDayOfWeek(v.day, fmtStandard, out, 51, 812);
}

// The profiles that manage an administrative schedule on a managed server,
// each its own value of the field; an empty field when none does.
void ProfilesValue(OutputStream* out, tmTxnDesc* transaction, const View& v) {
  slist profiles = nullptr;
  if (!v.administrative() ||
      ccGetObjectProfile(transaction, kAdminScheduleKind, v.name.c_str(), &profiles) != 0 || profiles == nullptr) {
    outTabSkip(out, 1205);
    return;
  }
  outTabBeginAggr(out);
  for (int i = 0; profiles[i] != nullptr; ++i)
    outTabString(out, 1205, profiles[i], static_cast<int>(std::strlen(profiles[i])));
  outTabEndAggr(out);
  PK_FREE(profiles);
}

// The same joined by commas for the SQL view; null when none.
void SqlProfiles(SqlValue* value, tmTxnDesc* transaction, const View& v) {
  if (value == nullptr) return;
  slist profiles = nullptr;
  std::string joined;
  if (ccGetObjectProfile(transaction, kAdminScheduleKind, v.name.c_str(), &profiles) == 0 && profiles != nullptr) {
    for (int i = 0; profiles[i] != nullptr; ++i) {
      if (!joined.empty()) joined += ',';
      joined += profiles[i];
    }
    PK_FREE(profiles);
  }
  if (joined.size() > 500) joined.resize(500);
  if (joined.empty())
    SqlNull(value);
  else
    SqlText(value, joined);
}

void ShowDetailed(OutputStream* out, tmTxnDesc* transaction, const View& v, int format, bool active,
                  const std::vector<std::string>* nodes) {
  bool gui = format == fmtGui;
  if (!v.administrative()) TextValue(out, 500, v.domain);
  TextValue(out, 800, v.name);
  TextValue(out, 506, v.description);
  if (!v.administrative()) {
    outputAction(v.action, 1, out);
    if (gui) outTabInt(out, 802, Lookup(kActionTexts, v.action).guiNumber);
    TextValue(out, 803, v.options);
  }
  TextValue(out, 804, v.objects);
  outTabInt(out, 805, v.priority);
  DateTimeValue(out, 806, v.start);
  outputInterval(v.duration, v.durationUnits, format, out, 807, 808);
  outputInterval(v.period, v.periodUnits, format, out, 809, 810);
  outputDayOfWeek(v.day, format, out, 811, 812);
  if (v.expiration.year == 255)
    outTabSkip(out, 813);
  else
    DateTimeValue(out, 813, v.expiration);
  if (v.administrative()) {
    outTabText(out, 823, active ? 23401 : 23402);
    if (gui) outTabInt(out, 824, active ? 1 : 0);
  }
  TextValue(out, 422, v.admin);
  if (v.changedKnown)
    DateTimeValue(out, 423, v.changed);
  else
    outTabSkip(out, 423);
  if (nodes != nullptr) {
    outTabBeginAggr(out);
    for (const std::string& n : *nodes) outTabString(out, 814, n.c_str(), static_cast<int>(n.size()));
    outTabEndAggr(out);
  }
  ProfilesValue(out, transaction, v);
}

// A text in the quotes that the command parser reads back: double quotes,
// or single quotes when the text holds a double quote; the chosen quote
// inside the text is doubled.
std::string Quoted(const std::string& text) {
  char quote = text.find('"') != std::string::npos ? '\'' : '"';
  std::string q(1, quote);
  for (char c : text) {
    if (c == quote) q += quote;
    q += c;
  }
  return q + quote;
}

void ShowMacro(OutputStream* out, const View& v, bool active) {
  std::vector<std::string> lines;
  const char* indent = "       ";
  char line[1200];
  if (v.administrative()) {
    std::snprintf(line, sizeof line, "DEFINE SCHEDULE %.*s TYPE=ADMINISTRATIVE", kMaxName, v.name.c_str());
  } else {
    std::snprintf(line, sizeof line, "DEFINE SCHEDULE %.*s %.*s", kMaxName, v.domain.c_str(), kMaxName,
                  v.name.c_str());
  }
  lines.emplace_back(line);
  char word[32];
  if (!v.description.empty()) lines.push_back(std::string(indent) + "DESCRIPTION=" + Quoted(v.description));
  if (v.administrative()) {
    lines.push_back(std::string(indent) + "CMD=" + Quoted(v.objects));
    lines.push_back(std::string(indent) + "ACTIVE=" + (active ? "YES" : "NO"));
  } else {
    lines.push_back(std::string(indent) + "ACTION=" + showAction(v.action, word));
    if (!v.options.empty()) lines.push_back(std::string(indent) + "OPTIONS=" + Quoted(v.options));
    if (!v.objects.empty()) lines.push_back(std::string(indent) + "OBJECTS=" + Quoted(v.objects));
  }
  char text[DATETIME_TEXT_SIZE];
  std::snprintf(line, sizeof line, "%s%s=%hd", indent, "PRIORITY", v.priority);
  lines.emplace_back(line);
  std::snprintf(line, sizeof line, "%s%s=%10.10s", indent, "STARTDATE", FmtDate(v.start, text));
  lines.emplace_back(line);
  // The seconds are written only when the start has them, so that the line
  // reads back to the same start.
  std::snprintf(line, sizeof line, v.start.sec == 0 ? "%s%s=%5.5s" : "%s%s=%8.8s", indent, "STARTTIME",
                FmtTime(v.start, text));
  lines.emplace_back(line);
  // A duration of INDEFINITE and a ONETIME period have no number that a
  // definition takes.
  if (v.durationUnits != csTimeIndefinite) {
    std::snprintf(line, sizeof line, "%s%s=%d", indent, "DURATION", static_cast<int>(v.duration));
    lines.emplace_back(line);
  }
  std::snprintf(line, sizeof line, "%s%s=%s", indent, "DURUNITS", showTimeUnits(v.durationUnits, word));
  lines.emplace_back(line);
  if (v.periodUnits != csTimeOnce) {
    std::snprintf(line, sizeof line, "%s%s=%d", indent, "PERIOD", static_cast<int>(v.period));
    lines.emplace_back(line);
  }
  std::snprintf(line, sizeof line, "%s%s=%s", indent, "PERUNITS", showTimeUnits(v.periodUnits, word));
  lines.emplace_back(line);
  std::snprintf(line, sizeof line, "%s%s=%s", indent, "DAYOFWEEK", showDayOfWeek(v.day, word));
  lines.emplace_back(line);
  outPrintf(out, "~");
  for (const std::string& l : lines) outPrintf(out, "%-75s%c~", l.c_str(), 92);
  outPrintf(out, "%s%s=%s~", indent, "EXPIRATION", v.expiration.year == 255 ? "NEVER" : FmtDate(v.expiration, text));
}

// 1 when the association of (domain, schedule, node) exists, 0 when not,
// -1 on a failure.
int Associated(TableHandle* associations, const std::string& domain, const std::string& name, int32_t node) {
  ColumnVector key[kAssociationColumns] = {};
  SetScheduleKey(key, domain.c_str(), name.c_str());
  SetInt(key[2], TB_COL_INT32, node);
  int rc = tbFetch(associations, key, nullptr, 0);
  return rc == TB_OK ? 1 : rc == TB_NOT_FOUND ? 0 : -1;
}

}  // namespace

int csQuerySchedule(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  const char* cmdName = command->commandName;
  tmTxnDesc* txn = command->transaction;
  bool administrative = false, nodesGiven = false;
  int format = fmtStandard;
  std::string nodeList;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    std::string keyword = Upper(command->tokens[i]);
    const char* value = command->values[i];
    if (value == nullptr) {
      outTextf(out, 2020, cmdName, keyword.c_str());
      return RC_SYNTAX;
    }
    std::string v = Upper(value);
    if (Abbrev(keyword.c_str(), "TYPE", 1)) {
      if (Abbrev(v.c_str(), "ADMINISTRATIVE", 1)) {
        administrative = true;
      } else if (Abbrev(v.c_str(), "CLIENT", 1)) {
        administrative = false;
      } else {
        outTextf(out, 2647, cmdName, value);
        return RC_SYNTAX;
      }
    } else if (Abbrev(keyword.c_str(), "NODES", 1)) {
      nodesGiven = true;
      nodeList = v;
    } else if (Abbrev(keyword.c_str(), "FORMAT", 1)) {
      if (Abbrev(v.c_str(), "STANDARD", 1)) format = fmtStandard;
      else if (Abbrev(v.c_str(), "DETAILED", 1)) format = fmtDetailed;
      else if (Abbrev(v.c_str(), "GUI", 1)) format = fmtGui;
      else if (Abbrev(v.c_str(), "MACRO", 1)) format = fmtMacro;
      else {
        outTextf(out, 2627, cmdName, value);
        return RC_SYNTAX;
      }
    } else {
      outTextf(out, 2020, cmdName, keyword.c_str());
      return RC_SYNTAX;
    }
  }
  std::string domainPattern, schedulePattern;
  if (administrative) {
    if (command->positionalCount > 3) {
      outTextf(out, 2023, cmdName, command->tokens[3]);
      return RC_SYNTAX;
    }
    if (!ReadPattern(command, 2, 2600, &schedulePattern)) return RC_SYNTAX;
    if (nodesGiven) {
      outTextf(out, 2654, cmdName);
      return RC_SYNTAX;
    }
  } else {
    if (command->positionalCount > 4) {
      outTextf(out, 2023, cmdName, command->tokens[4]);
      return RC_SYNTAX;
    }
    if (!ReadPattern(command, 2, 1560, &domainPattern) || !ReadPattern(command, 3, 2600, &schedulePattern))
      return RC_SYNTAX;
  }
  std::vector<int32_t> nodeIds;
  if (nodesGiven) {
    AdmNodeIdList list{0, nullptr};
    int rc = admMatchNodes(command, nullptr, nodeList.c_str(), &list);
    if (list.ids != nullptr) nodeIds.assign(list.ids, list.ids + list.count);
    if (list.ids != nullptr) PK_FREE(list.ids);
    if (rc != 0) return RC_ERROR;
    if (nodeIds.empty()) {
      outTextf(out, 2624, cmdName);
      return RC_NOTFOUND;
    }
  }
  TableHandle *schedules = nullptr, *associations = nullptr;
  int rc = OpenQueryTables(command, &schedules, &associations);
  if (rc != RC_OK) return rc;
  PackedDate now;
  LocalDate(&now);
  bool begun = false;
  auto fail = [&]() {
    outTextf(out, 2032, cmdName);
    if (begun && format != fmtMacro) outEndTable(out);
    return RC_ERROR;
  };
  for (;;) {
    ColumnVector row[kScheduleColumns] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(schedules, row, buffer, static_cast<int>(sizeof buffer));
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) {
      outTextf(out, 105, __FILE__, __LINE__, kSchedulesTable);
      return fail();
    }
    View v = ReadView(row);
    if (!v.whole || v.administrative() != administrative) continue;
    if ((!administrative && !Matches(v.domain, domainPattern)) || !Matches(v.name, schedulePattern)) continue;
    if (!v.codesKnown) {
      OUT_DIAG("Schedule %s in domain %s has an unknown code in table %s; it is not shown.~", v.name.c_str(),
               v.domain.c_str(), kSchedulesTable);
      continue;
    }
    std::vector<std::string> shownNodes;
    if (nodesGiven) {
      bool any = false;
      for (int32_t id : nodeIds) {
        int found = Associated(associations, v.domain, v.name, id);
        if (found < 0) return fail();
        if (found == 0) continue;
        any = true;
        if (format == fmtStandard || format == fmtMacro) break;
        char node[ADM_NODE_NAME_MAX + 1] = "";
        if (!NodeName(txn, id, node)) return fail();
        shownNodes.emplace_back(node);
      }
      if (!any) continue;
    }
    bool active = false;
    if (administrative) {
      int found = Associated(associations, v.domain, v.name, 0);
      if (found < 0) return fail();
      active = found == 1;
    }
    if (!begun && format != fmtMacro) BeginTable(out, Columns(format, administrative, nodesGiven));
    begun = true;
    if (format == fmtStandard)
      ShowStandard(out, v, now);
    else if (format == fmtMacro)
      ShowMacro(out, v, active);
    else
      ShowDetailed(out, txn, v, format, active, nodesGiven ? &shownNodes : nullptr);
  }
  return cs::EndQueryOutput(command, begun, format != fmtMacro);
}

// ---------------------------------------------------------------------------
// CLIENT_SCHEDULES and ADMIN_SCHEDULES
// ---------------------------------------------------------------------------

const SqlColumnDesc csClientSchedulesColumns[CS_CLIENT_SCHEDULES_COLUMNS] = {
    {"DOMAIN_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, 23230}, {"SCHEDULE_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, 23330},
    {"DESCRIPTION", SQL_TYPE_VARCHAR, 255, 0, 1, 23236}, {"ACTION", SQL_TYPE_VARCHAR, 20, 0, 0, 23331},
    {"OPTIONS", SQL_TYPE_VARCHAR, 512, 0, 1, 23333},     {"OBJECTS", SQL_TYPE_VARCHAR, 512, 0, 1, 23334},
    {"PRIORITY", SQL_TYPE_SMALLINT, 0, 0, 0, 23335},     {"STARTDATE", SQL_TYPE_DATE, 0, 0, 0, 25034},
    {"STARTTIME", SQL_TYPE_TIME, 0, 0, 0, 25035},        {"DURATION", SQL_TYPE_INTEGER, 0, 0, 1, 23337},
    {"DURUNITS", SQL_TYPE_VARCHAR, 20, 0, 0, 25036},     {"PERIOD", SQL_TYPE_INTEGER, 0, 0, 1, 23339},
    {"PERUNITS", SQL_TYPE_VARCHAR, 20, 0, 0, 25037},     {"DAYOFWEEK", SQL_TYPE_VARCHAR, 20, 0, 0, 23341},
    {"EXPIRATION", SQL_TYPE_DATE, 0, 0, 1, 23343},       {"CHG_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 0, 23188},
    {"CHG_ADMIN", SQL_TYPE_VARCHAR, 30, 0, 0, 23187},    {"PROFILE", SQL_TYPE_VARCHAR, 500, 0, 1, 25173},
};
const SqlIndexDesc csClientSchedulesIndex[2] = {{0, 0}, {1, 0}};

const SqlColumnDesc csAdminSchedulesColumns[CS_ADMIN_SCHEDULES_COLUMNS] = {
    {"SCHEDULE_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, 23330}, {"DESCRIPTION", SQL_TYPE_VARCHAR, 255, 0, 1, 23236},
    {"COMMAND", SQL_TYPE_VARCHAR, 512, 0, 1, 23352},      {"PRIORITY", SQL_TYPE_SMALLINT, 0, 0, 0, 23335},
    {"STARTDATE", SQL_TYPE_DATE, 0, 0, 0, 25034},         {"STARTTIME", SQL_TYPE_TIME, 0, 0, 0, 25035},
    {"DURATION", SQL_TYPE_INTEGER, 0, 0, 1, 23337},       {"DURUNITS", SQL_TYPE_VARCHAR, 20, 0, 0, 25036},
    {"PERIOD", SQL_TYPE_INTEGER, 0, 0, 1, 23339},         {"PERUNITS", SQL_TYPE_VARCHAR, 20, 0, 0, 25037},
    {"DAYOFWEEK", SQL_TYPE_VARCHAR, 20, 0, 0, 23341},     {"EXPIRATION", SQL_TYPE_DATE, 0, 0, 1, 23343},
    {"ACTIVE", SQL_TYPE_VARCHAR, 10, 0, 0, 23354},        {"CHG_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 0, 23188},
    {"CHG_ADMIN", SQL_TYPE_VARCHAR, 30, 0, 0, 23187},     {"PROFILE", SQL_TYPE_VARCHAR, 500, 0, 1, 25173},
};
const SqlIndexDesc csAdminSchedulesIndex[1] = {{0, 0}};

namespace {

// The word of a code for the SQL tables: "?" after the diagnostic when the
// code is not in the list the column accepts.
std::string SqlWord(const CodeText& t, const char* what, const View& v, std::initializer_list<int32_t> accepted) {
  bool ok = t.code >= 0;
  if (accepted.size() > 0) {
    ok = false;
    for (int32_t code : accepted) ok = ok || code == t.code;
  }
  if (ok) return t.word;
  OUT_DIAG("Invalid %s for schedule %.*s  %.*s~", what, kMaxName, v.domain.c_str(), kMaxName, v.name.c_str());
  return "?";
}

void SqlOptionalText(SqlValue* value, const std::string& text) {
  if (text.empty())
    SqlNull(value);
  else
    SqlText(value, text);
}

void SqlOptionalInt(SqlValue* value, int32_t number) {
  if (value == nullptr) return;
  if (number == 0)
    SqlNull(value);
  else
    value->vector->SetInteger(value, number);
}

GcDate GcDateOf(PackedDate d) { return GcDate{static_cast<int16_t>(d.year + 1900), d.mon, d.day}; }

// Fills the columns from STARTDATE to DAYOFWEEK and EXPIRATION; `row` points
// at the STARTDATE value.
void SqlTiming(SqlValue** row, const View& v) {
  if (row[0] != nullptr) sqlValue_SetDate(row[0], GcDateOf(v.start));
  if (row[1] != nullptr) sqlValue_SetTime(row[1], GcTime{v.start.hour, v.start.min, v.start.sec, 0});
  SqlOptionalInt(row[2], v.duration);
  if (row[3] != nullptr)
    SqlText(row[3], SqlWord(Lookup(kUnitTexts, v.durationUnits), "DURUNITS", v,
                            {csTimeMinutes, csTimeHours, csTimeDays, csTimeIndefinite}));
  SqlOptionalInt(row[4], v.period);
  if (row[5] != nullptr)
    SqlText(row[5], SqlWord(Lookup(kUnitTexts, v.periodUnits), "PERUNITS", v,
                            {csTimeHours, csTimeDays, csTimeWeeks, csTimeMonths, csTimeYears, csTimeOnce}));
  if (row[6] != nullptr) SqlText(row[6], SqlWord(Lookup(kDayTexts, v.day), "DAYOFWEEK", v, {}));
}

void SqlExpiration(SqlValue* value, const View& v) {
  if (value == nullptr) return;
  if (v.expiration.year == 255)
    SqlNull(value);
  else
    sqlValue_SetDate(value, GcDateOf(v.expiration));
}

// The next whole row of the kind (administrative or not): 0 with the view,
// 100 at the end, -411 on a failure.
int NextView(SqlScan* scan, bool administrative, ColumnVector* row, View* view) {
  if (scan == nullptr) return SQL_TABLE_FAILURE;
  for (;;) {
    for (int c = 0; c < kScheduleColumns; ++c) row[c] = ColumnVector{};
    int rc = tbFetchNext(scan->table, row, scan->buffer, static_cast<int>(sizeof scan->buffer));
    if (rc == TB_NOT_FOUND) return SQL_NO_MORE_ROWS;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, kSchedulesTable);
      return SQL_TABLE_FAILURE;
    }
    *view = ReadView(row);
    if (view->whole && view->administrative() == administrative) return 0;
  }
}

}  // namespace

int csCLIENT_SCHEDULES_Open(void*, void* context, void** cursor) {
  return OpenSqlScan(context, kSchedulesTable, cursor);
}
int csCLIENT_SCHEDULES_Reset(void* cursor, void*, SqlValue**, int, int) { return ResetSqlScan(cursor); }
int csCLIENT_SCHEDULES_Fetch(void* cursor, void*, SqlValue** row) {
  ColumnVector stored[kScheduleColumns];
  View v;
  int rc = NextView(static_cast<SqlScan*>(cursor), false, stored, &v);
  if (rc != 0 || row == nullptr) return rc;
  SqlText(row[0], v.domain);
  SqlText(row[1], v.name);
  SqlOptionalText(row[2], v.description);
  if (row[3] != nullptr) SqlText(row[3], SqlWord(Lookup(kActionTexts, v.action), "action", v, {}));
  SqlOptionalText(row[4], v.options);
  SqlOptionalText(row[5], v.objects);
  if (row[6] != nullptr) sqlValue_SetSmallInt(row[6], v.priority);
  SqlTiming(row + 7, v);
  SqlExpiration(row[14], v);
  SqlTimestampOf(row[15], stored[14]);
  SqlText(row[16], v.admin);
  SqlNull(row[17]);  // no configuration profile manages objects here
  return 0;
}
void csCLIENT_SCHEDULES_Close(void* cursor, void*) { CloseSqlScan(cursor); }

int csADMIN_SCHEDULES_Open(void*, void* context, void** cursor) {
  return OpenSqlScan(context, kSchedulesTable, cursor);
}
int csADMIN_SCHEDULES_Reset(void* cursor, void*, SqlValue**, int, int) { return ResetSqlScan(cursor); }
int csADMIN_SCHEDULES_Fetch(void* cursor, void*, SqlValue** row) {
  auto* scan = static_cast<SqlScan*>(cursor);
  ColumnVector stored[kScheduleColumns];
  View v;
  int rc = NextView(scan, true, stored, &v);
  if (rc != 0 || row == nullptr) return rc;
  SqlText(row[0], v.name);
  SqlOptionalText(row[1], v.description);
  SqlOptionalText(row[2], v.objects);
  if (row[3] != nullptr) sqlValue_SetSmallInt(row[3], v.priority);
  SqlTiming(row + 4, v);
  SqlExpiration(row[11], v);
  if (row[12] != nullptr) {
    TableHandle* associations = nullptr;
    if ((rc = tbOpen(scan->transaction, kAssociationTable, &associations)) != TB_OK) {
      outMsgf(101, __FILE__, __LINE__, rc, kAssociationTable);
      return SQL_TABLE_FAILURE;
    }
    int found = Associated(associations, v.domain, v.name, 0);
    if (found < 0) return SQL_TABLE_FAILURE;
    SqlText(row[12], found == 1 ? "YES" : "NO");
  }
  SqlTimestampOf(row[13], stored[14]);
  SqlText(row[14], v.admin);
  SqlProfiles(row[15], scan->transaction, v);
  return 0;
}
void csADMIN_SCHEDULES_Close(void* cursor, void*) { CloseSqlScan(cursor); }
