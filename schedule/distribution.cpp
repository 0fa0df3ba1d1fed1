// Schedules shared by a configuration manager: the definitions read and sent
// on the manager, and on a managed server the received definitions added,
// administrative schedules replaced with their local active state kept, the
// client schedules of a replaced domain saved and cleaned up, and DELETE
// DOMAIN's removal of a domain's client schedules. See schedule/README.md
// ("Distribution").
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "policy/pm.h"
#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "schedule/cs_sched_int.h"
#include "server/defverbs.h"
#include "contract/sm_desc.h"
#include "table/tb.h"

using namespace cs;

namespace {

// tbOpen's code for a table that does not exist. csSendScheduleObjects and csDeleteDomain take it
// as a database that holds no schedules and return 0; the other functions treat it like a failed
// open.
constexpr int kTableMissing = 11;  // tbOpen: no such table
// Entries in the first array that Save allocates. Each later array doubles it, so capacities run
// 10, 20, 40.
constexpr int kInitialSaved = 10;

// ---------------------------------------------------------------------------
// Checks of a received definition
// ---------------------------------------------------------------------------

// A text field that ends inside its `size` bytes and holds at most `limit`
// characters.
bool TextFits(const char* field, size_t size, size_t limit) {
  // The search stops at `size` bytes, so a received field with no terminator is refused rather
  // than read past its end. The terminator's offset is the text's length: with a limit of 30, a
  // terminator at offset 30 passes and one at 31 does not.
  const void* end = std::memchr(field, '\0', size);
  return end != nullptr && static_cast<size_t>(static_cast<const char*>(end) - field) <= limit;
}

// The order matters: ValidName gets the field only after TextFits has found a terminator inside
// it.
bool NameFits(const char* field) { return TextFits(field, CS_NAME_FIELD, kMaxName) && ValidName(field); }

// Linear search of a short list of accepted codes. TimingFault passes the literal sets, so the
// accepted units stand where they are checked.
bool OneOf(int32_t code, std::initializer_list<int32_t> codes) {
  for (int32_t c : codes)
    if (c == code) return true;
  return false;
}

// The timing shared by both kinds: the priority, the units a definition
// accepts, the day, the duration against the period (normalised into
// *times) and the dates. Null when valid, else the field that is not.
const char* TimingFault(int16_t priority, PackedDate start, int32_t day, PackedDate expiration, int32_t duration,
                        int32_t durationUnits, int32_t period, int32_t periodUnits, ScheduleTimes* times) {
  // The tests run in sequence and the first failure decides the field named in the diagnostic.
  // *times is written only after the last one passes, so on a fault the caller's structure is left
  // as it was.
  if (priority < 1 || priority > 10) return "priority";
  // The two unit sets differ. Minutes and indefinite are accepted for a duration but not for a
  // period, while weeks, months, years and once are accepted for a period but not for a duration.
  if (!OneOf(durationUnits, {csTimeSeconds, csTimeMinutes, csTimeHours, csTimeDays, csTimeIndefinite}))
    return "duration unit";
  if (!OneOf(periodUnits,
             {csTimeSeconds, csTimeHours, csTimeDays, csTimeWeeks, csTimeMonths, csTimeYears, csTimeOnce}))
    return "period unit";
  if (!CsIsValidDayOfWeek(day)) return "day of week";
  // CsIsValidDuration gets the addresses of the by-value parameters, so its normalised numbers
  // replace these local copies and not the caller's fields. The copies are what goes into *times
  // below.
  if (CsIsValidDuration(&period, periodUnits, &duration, durationUnits) != 1) return "duration or period";
  unsigned char bytes[PACKED_DATE_LENGTH];
  DateToBytes(start, bytes);
  // A start equal to kEarliestStart is refused as well as an earlier one, since the comparison is
  // <= 0.
  if (IsValidDateTime(bytes, PACKED_DATE_LENGTH, 0, 0) != 1 || CmpDate(start, kEarliestStart) <= 0)
    return "start";
  DateToBytes(expiration, bytes);
  if (IsValidDateTime(bytes, PACKED_DATE_LENGTH, 0, 1) != 1) return "expiration";
  // Only -1, start before expiration, is accepted. Equal dates give another result and are
  // refused, so a valid schedule has a span greater than zero.
  if (CmpDate(start, expiration) != -1) return "start or expiration (the start must come first)";
  *times = ScheduleTimes{};
  // period and duration here are the values after CsIsValidDuration. csAddSchedule and
  // csAddAdminSchedule store these, not the numbers that were received.
  times->start = start;
  times->duration = duration;
  times->durationUnits = durationUnits;
  times->period = period;
  times->periodUnits = periodUnits;
  times->dayOfWeek = day;
  times->priority = priority;
  times->expiration = expiration;
  return nullptr;
}

// A received client schedule: true with its normalised timing, or false
// after the diagnostic naming the field.
bool CheckScheduleDef(const ScheduleDef& d, ScheduleTimes* times) {
  const char* fault = nullptr;
  // The chain stops at the first bad field. The text checks come first, so by the time the timing
  // is tested every text is known to be terminated, and the callers may use strcmp and column
  // setters on them.
  if (!NameFits(d.domain)) fault = "domain name";
  else if (!NameFits(d.schedule)) fault = "schedule name";
  else if (!TextFits(d.description, sizeof d.description, CS_DESCRIPTION_FIELD - 1)) fault = "description";
  else if (!TextFits(d.options, sizeof d.options, CS_TEXT_FIELD - 1)) fault = "options";
  else if (!TextFits(d.objects, sizeof d.objects, CS_TEXT_FIELD - 1)) fault = "objects";
  else if (d.action < 0 || d.action > 9 || d.action == kActionAdminCommand) fault = "action";
  else
    fault = TimingFault(d.priority, d.start, d.dayOfWeek, d.expiration, d.duration, d.durationUnits, d.period,
                        d.periodUnits, times);
  if (fault == nullptr) return true;
  char domain[CS_NAME_FIELD], name[CS_NAME_FIELD];
  // The field may be the very one that failed and may lack a terminator. The precision limits how
  // many characters are read from it, so the diagnostic can still show the name.
  std::snprintf(domain, sizeof domain, "%.*s", kMaxName, d.domain);
  std::snprintf(name, sizeof name, "%.*s", kMaxName, d.schedule);
  OUT_DIAG("Received client schedule %s in domain %s has an invalid %s; it is not added.~", name, domain, fault);
  return false;
}

// Counterpart of CheckScheduleDef for administrative schedules. There is no domain or action to
// test, because csAddAdminSchedule supplies both itself. An empty command is refused, whereas a
// client schedule may have empty options and objects.
bool CheckAdminScheduleDef(const AdminScheduleDef& d, ScheduleTimes* times) {
  const char* fault = nullptr;
  if (!NameFits(d.name)) fault = "schedule name";
  else if (!TextFits(d.description, sizeof d.description, CS_DESCRIPTION_FIELD - 1)) fault = "description";
  else if (!TextFits(d.command, sizeof d.command, CS_TEXT_FIELD - 1) || d.command[0] == '\0') fault = "command";
  else
    fault = TimingFault(d.priority, d.start, d.dayOfWeek, d.expiration, d.duration, d.durationUnits, d.period,
                        d.periodUnits, times);
  if (fault == nullptr) return true;
  char name[CS_NAME_FIELD];
  std::snprintf(name, sizeof name, "%.*s", kMaxName, d.name);
  OUT_DIAG("Received administrative schedule %s has an invalid %s; it is not added.~", name, fault);
  return false;
}

// ---------------------------------------------------------------------------
// Rows
// ---------------------------------------------------------------------------

// The column of a text, absent when it is empty.
void OptionalText(ColumnVector& c, const char* text) {
  // An empty text leaves the column untouched, and an untouched column stands for an absent value.
  // The row must therefore start zeroed, as it does in both callers of ScheduleRow.
  if (text[0] != '\0') SetText(c, text);
}

// A Schedules row of the timing, the texts and the time of change (the
// dates' bytes in `dates`, three dates of six bytes).
void ScheduleRow(ColumnVector* row, const char* domain, const char* name, const char* description,
                 const ScheduleTimes& t, int32_t action, const char* options, const char* objects, PackedDate changed,
                 unsigned char* dates) {
  // The column numbers must agree with CsBuildScheduleDef, which reads columns 0 to 13 back in the
  // same order. Column 14, the time of change, is not part of ScheduleDef; csDeleteDomain reads it
  // separately.
  SetScheduleKey(row, domain, name);
  OptionalText(row[2], description);
  SetInt(row[3], TB_COL_INT16, t.priority);
  // Each date has its own slice of `dates`: start at offset 0, expiration at one
  // PACKED_DATE_LENGTH, time of change at two. With six-byte dates these are 0, 6 and 12. The
  // buffer must outlive the insert, so the callers keep it beside the row.
  SetDate(row[4], dates, t.start);
  SetInt(row[5], TB_COL_INT32, t.dayOfWeek);
  SetDate(row[6], dates + PACKED_DATE_LENGTH, t.expiration);
  SetInt(row[7], TB_COL_INT32, t.duration);
  SetInt(row[8], TB_COL_INT32, t.durationUnits);
  SetInt(row[9], TB_COL_INT32, t.period);
  SetInt(row[10], TB_COL_INT32, t.periodUnits);
  SetInt(row[11], TB_COL_INT32, action);
  OptionalText(row[12], options);
  OptionalText(row[13], objects);
  SetDate(row[14], dates + 2 * PACKED_DATE_LENGTH, changed);
  // The changing administrator is recorded as the configuration manager, which marks the row as
  // one that was distributed rather than defined locally.
  SetText(row[15], ADM_CONFIG_MANAGER);
}

// A failed insert of a received definition: 2 database full, 1 log full, 4.
int InsertFailure(int rc, const char* table, int line) { return cs::WriteFailure(rc, 102, table, __FILE__, line); }

// A failed deletion: 1 log full (after message 130 when `logMessage`), 4
// after message 104.
int DeleteFailure(int rc, const char* table, int line, bool logMessage = true) {
  // A full log has its own code so that callers can tell it from other failures. csDeleteDomain
  // passes false for `logMessage` and so returns 1 without message 130.
  if (rc == TB_LOG_FULL) {
    if (logMessage) outMsgf(130);
    return 1;
  }
  outMsgf(104, __FILE__, line, rc, table);
  return 4;
}

// The rows of a scan bounded by `domain` and `name` (see ReadStoredRows):
// true, or false after message 105.
bool Scanned(TableHandle* h, int columns, const char* domain, const char* name, const char* table, int line,
             std::vector<StoredRow>* rows) {
  // The matching rows are copied into `rows` before the caller acts on them, so callers can delete
  // from the same table while looping over the result.
  if (ReadStoredRows(h, columns, domain, name, rows) == 0) return true;
  outMsgf(105, __FILE__, line, table);
  return false;
}

// Reports the failed open with message 101 and gives the return code 4, so that a caller can
// report and return in one statement.
int OpenFailure(int rc, const char* table, int line) {
  outMsgf(101, __FILE__, line, rc, table);
  return 4;
}

// Compares what an administrator can define. The schedule name is left out because csAddSchedule
// has matched it already, and `received` is left out because it is bookkeeping of the refresh.
// Durations and periods must be normalised on both sides, or equal schedules would look different.
bool SameDefinition(const ScheduleDef& a, const ScheduleDef& b) {
  return std::strcmp(a.domain, b.domain) == 0 && std::strcmp(a.description, b.description) == 0 &&
         a.priority == b.priority && CmpDate(a.start, b.start) == 0 && a.dayOfWeek == b.dayOfWeek &&
         CmpDate(a.expiration, b.expiration) == 0 && a.duration == b.duration &&
         a.durationUnits == b.durationUnits && a.period == b.period && a.periodUnits == b.periodUnits &&
         a.action == b.action && std::strcmp(a.options, b.options) == 0 && std::strcmp(a.objects, b.objects) == 0;
}

// Appends to the saved list (made on first use): 0, or 3 after message 132.
int Save(CsSavedSchedules** saved, const ScheduleDef& definition, PackedDate changed) {
  CsSavedSchedules* list = *saved;
  // The list header is made on the first saved schedule, so a domain without schedules leaves
  // *saved null. csAddSchedule and csCleanupScheds both accept that null.
  if (list == nullptr) {
    list = static_cast<CsSavedSchedules*>(PK_ALLOC(sizeof(CsSavedSchedules)));
    if (list == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "Extend Saved Schedule Information", static_cast<int>(sizeof *list));
      return 3;
    }
    *list = CsSavedSchedules{};
    *saved = list;
  }
  // A full array is replaced by one of twice the size. The new block is allocated before the old
  // one is released, so when memory runs out the list still holds its earlier entries and the
  // caller can free it normally.
  if (list->count == list->capacity) {
    int32_t capacity = list->capacity == 0 ? kInitialSaved : list->capacity * 2;
    size_t size = static_cast<size_t>(capacity) * sizeof(CsSavedSchedule);
    auto* entries = static_cast<CsSavedSchedule*>(PK_ALLOC(size));
    if (entries == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "Extend Saved Schedule Information", static_cast<int>(size));
      return 3;
    }
    if (list->count > 0) std::memcpy(entries, list->entries, static_cast<size_t>(list->count) * sizeof *entries);
    if (list->entries != nullptr) PK_FREE(list->entries);
    list->entries = entries;
    list->capacity = capacity;
  }
  // The definition is copied whole into the entry, so the caller's local ScheduleDef may be reused
  // for the next row.
  list->entries[list->count].definition = definition;
  list->entries[list->count].changed = changed;
  ++list->count;
  return 0;
}

}  // namespace

// ===========================================================================
// Definitions read from the rows
// ===========================================================================

void CsBuildScheduleDef(const ColumnVector* row, ScheduleDef* d) {
  // Zeroing the whole structure also clears `received`. csCleanupScheds depends on that: a saved
  // schedule counts as deleted on the configuration manager until csAddSchedule sets the flag.
  std::memset(d, 0, sizeof *d);
  tbTextColumn(row[0], d->domain, sizeof d->domain);
  tbTextColumn(row[1], d->schedule, sizeof d->schedule);
  tbTextColumn(row[2], d->description, sizeof d->description);
  d->priority = static_cast<int16_t>(tbIntColumn(row[3], 0));
  // A missing or malformed date column becomes DATE_NONE instead of being decoded.
  d->start = IsDate(row[4]) ? DateOf(row[4]) : DATE_NONE;
  d->dayOfWeek = tbIntColumn(row[5], 0);
  d->expiration = IsDate(row[6]) ? DateOf(row[6]) : DATE_NONE;
  d->duration = tbIntColumn(row[7], 0);
  d->durationUnits = tbIntColumn(row[8], 0);
  d->period = tbIntColumn(row[9], 0);
  d->periodUnits = tbIntColumn(row[10], 0);
  d->action = tbIntColumn(row[11], 0);
  tbTextColumn(row[12], d->options, sizeof d->options);
  tbTextColumn(row[13], d->objects, sizeof d->objects);
}

// Frees the entry array before the header that points to it, then nulls the caller's pointer, so a
// second call does nothing. A null argument or an empty list is accepted.
void csFreeSavedSchedules(CsSavedSchedules** saved) {
  if (saved == nullptr || *saved == nullptr) return;
  if ((*saved)->entries != nullptr) PK_FREE((*saved)->entries);
  PK_FREE(*saved);
  *saved = nullptr;
}

// ===========================================================================
// Configuration manager: the senders
// ===========================================================================

int csSendScheduleObjects(const char* domain, SessionDescriptor* session) {
  // Returns 0 when all was sent, 3 when no transaction could begin, 4 for a bad argument or a read
  // or send error, and 9 for a lock conflict. A failed send stops the loop, so the managed server
  // may already have received the earlier schedules.
  if (domain == nullptr) return 4;
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &t) != TM_OK) {
    OUT_DIAG("Error beginning transaction.~");
    return 3;
  }
  // The transaction only reads: it is aborted on every way out.
  auto end = [&](int rc) {
    tmAbort(t);
    return rc;
  };
  // The shared lock is held until `end` aborts the transaction, which is after the last send.
  if (CsLockUniverse(t, sLock) != 0) {
    OUT_DIAG("Unable to send schedules for domain %s to managed server--lock conflict detected.~", domain);
    return end(9);
  }
  TableHandle* schedules = nullptr;
  int rc = tbOpen(t, kSchedulesTable, &schedules);
  if (rc == kTableMissing) return end(0);  // a database without the scheduler's tables holds no schedule
  if (rc != TB_OK) return end(OpenFailure(rc, kSchedulesTable, __LINE__));
  std::vector<StoredRow> rows;
  // A null name bounds the scan by the domain alone, so it yields all schedules of that domain.
  if (!Scanned(schedules, kScheduleColumns, domain, nullptr, kSchedulesTable, __LINE__, &rows)) return end(4);
  for (StoredRow& stored : rows) {
    ColumnVector* row = StoredColumns(stored);
    ScheduleDef def;
    CsBuildScheduleDef(row, &def);
    if (def.schedule[0] == '@') continue;  // client actions stay where they were made
    TRACE(TR_CC, "Sending information for client schedule %s in domain %s.\n", def.schedule, def.domain);
    if (smSendSchedule(&def, session) != 0) {
      OUT_DIAG("Error sending information for schedule %s in domain %s to managed server.~", def.schedule,
               def.domain);
      return end(4);
    }
  }
  return end(0);
}

int csSendAdminScheduleObject(const char* name, SessionDescriptor* session) {
  // Reads the schedule and its active state in one transaction, then ends it before sending.
  // Everything sent has been copied into `def` by then, so unlike csSendScheduleObjects no lock is
  // held during the session traffic.
  if (name == nullptr) return 4;
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &t) != TM_OK) {
    OUT_DIAG("Error beginning transaction.~");
    return 3;
  }
  if (CsLockUniverse(t, sLock) != 0) {
    OUT_DIAG("Unable to send administrative schedule %s to managed server--lock conflict detected.~", name);
    tmAbort(t);
    return 9;
  }
  TableHandle *schedules = nullptr, *associations = nullptr;
  int rc = tbOpen(t, kSchedulesTable, &schedules);
  if (rc == TB_OK) rc = tbOpen(t, kAssociationTable, &associations);
  if (rc != TB_OK) {
    tmAbort(t);
    return OpenFailure(rc, kSchedulesTable, __LINE__);
  }
  ColumnVector row[kScheduleColumns] = {};
  // Administrative schedules share the Schedules table with client schedules and are told apart by
  // the fixed domain kServerCmdDomain.
  SetScheduleKey(row, kServerCmdDomain, name);
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbFetch(schedules, row, buffer, static_cast<int>(sizeof buffer));
  if (rc != TB_OK) {
    tmAbort(t);
    if (rc != TB_NOT_FOUND) outMsgf(106, __FILE__, __LINE__, rc, kSchedulesTable);
    OUT_DIAG("Administrative schedule %s not found.~", name);
    return 4;
  }
  ScheduleDef read;
  CsBuildScheduleDef(row, &read);
  AdminScheduleDef def{};
  std::memcpy(def.name, read.schedule, sizeof def.name);
  std::memcpy(def.description, read.description, sizeof def.description);
  def.priority = read.priority;
  def.start = read.start;
  def.dayOfWeek = read.dayOfWeek;
  def.expiration = read.expiration;
  def.duration = read.duration;
  def.durationUnits = read.durationUnits;
  def.period = read.period;
  def.periodUnits = read.periodUnits;
  // The command is kept in the objects column, where csAddAdminSchedule puts it; the options
  // column is empty for these schedules.
  std::memcpy(def.command, read.objects, sizeof def.command);
  ColumnVector key[kAssociationColumns] = {};
  SetScheduleKey(key, kServerCmdDomain, name);
  // An administrative schedule is active when it has an association with node id 0. The fetch
  // passes no buffer because only the row's existence matters.
  SetInt(key[2], TB_COL_INT32, 0);
  rc = tbFetch(associations, key, nullptr, 0);
  tmAbort(t);
  // Not found is a normal answer here and means inactive; any other failure ends the call before
  // anything is sent.
  if (rc != TB_OK && rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kAssociationTable);
    return 4;
  }
  def.active = rc == TB_OK ? 1 : 0;
  TRACE(TR_CC, "Sending information for administrative schedule %s.\n", def.name);
  if (smSendAdminSchedule(&def, session) != 0) {
    OUT_DIAG("Error sending information for administrative schedule %s to managed server.~", def.name);
    return 4;
  }
  return 0;
}

// ===========================================================================
// Managed server
// ===========================================================================

int csAddSchedule(tmTxnDesc* t, ScheduleDef* def, CsSavedSchedules* saved) {
  // Adds one received client schedule inside the caller's transaction, which is neither committed
  // nor aborted here. When a domain is replaced, csDeleteDomain must have run first: it removes
  // the old row and fills `saved`. A null `saved` simply means there is no earlier definition to
  // compare with.
  if (t == nullptr || def == nullptr) return 4;
  ScheduleTimes times;
  if (!CheckScheduleDef(*def, &times)) return 4;
  // The normalised values go back into the received definition before the comparison with the
  // saved one, whose numbers come from a stored row and were normalised when this function added
  // them. Without this, a schedule that did not change could be given a new time of change.
  def->duration = times.duration;
  def->period = times.period;
  auto lockConflict = [] {
    OUT_DIAG("Unable to add client schedule--lock conflict detected.~");
    return 9;
  };
  if (pmLockDomain(t, def->domain, sLock) != 0 || CsLockUniverse(t, sixLock) != 0) return lockConflict();
  TableHandle *schedules = nullptr, *associations = nullptr;
  int rc = tbOpen(t, kSchedulesTable, &schedules);
  if (rc == TB_OK) rc = tbOpen(t, kAssociationTable, &associations);
  if (rc != TB_OK) return OpenFailure(rc, kSchedulesTable, __LINE__);
  std::vector<StoredRow> links;
  // csDeleteDomain leaves the associations in place, so a refreshed schedule still finds its nodes
  // here. A schedule new to the domain normally finds none.
  if (!Scanned(associations, kAssociationColumns, def->domain, def->schedule, kAssociationTable, __LINE__, &links))
    return 4;
  std::vector<int32_t> nodes;
  for (StoredRow& link : links) {
    int32_t node = tbIntColumn(StoredColumns(link)[2], -1);
    // Every associated node is locked before the row is inserted, because pending entries are
    // generated for these nodes further down. A conflict is thus met before this call has changed
    // a table.
    if (CsLockNode(t, node, xLock) != 0) return lockConflict();
    nodes.push_back(node);
  }
  if (CsLockSchedule(t, def->domain, def->schedule, xLock) != 0) return lockConflict();

  PackedDate changed;
  LocalDate(&changed);
  bool kept = false;
  for (int32_t i = 0; saved != nullptr && i < saved->count; ++i) {
    CsSavedSchedule& entry = saved->entries[i];
    if (std::strcmp(entry.definition.schedule, def->schedule) != 0) continue;
    // Set on a name match even when the definition differs. The schedule still exists on the
    // configuration manager, so csCleanupScheds must keep its associations.
    entry.definition.received = 1;
    if (SameDefinition(entry.definition, *def)) {
      // An unchanged definition keeps its earlier time of change. For example, a saved priority 5
      // received again as 5, with all else equal, keeps the saved date; received as 6, it gets the
      // current date taken above.
      changed = entry.changed;
      kept = true;
    }
  }
  if (kept)
    TRACE(TR_CC, "Using saved modification date for schedule %s in domain %s.\n", def->schedule, def->domain);
  else
    TRACE(TR_CC, "Adding client schedule %s in domain %s.\n", def->schedule, def->domain);

  ColumnVector row[kScheduleColumns] = {};
  unsigned char dates[3 * PACKED_DATE_LENGTH];
  ScheduleRow(row, def->domain, def->schedule, def->description, times, def->action, def->options, def->objects,
              changed, dates);
  if ((rc = tbInsert(schedules, row)) != TB_OK) return InsertFailure(rc, kSchedulesTable, __LINE__);

  // Without associations there is nothing to schedule, so neither pending entries nor a wake-up
  // are needed.
  if (nodes.empty()) return 0;
  for (int32_t node : nodes) {
    // CsGeneratePendingEntry takes the times through a non-const pointer. A fresh copy for each
    // node makes every node start from the same timing, whatever the call writes to it.
    ScheduleTimes entry = times;
    if (CsGeneratePendingEntry(t, def->domain, def->schedule, node, &entry, nullptr) != 0) {
      OUT_DIAG("Unable to generate schedule pending entries for refreshed schedule.~");
      return 4;
    }
  }
  CsWakeScheduleManager();  // nothing without the scheduler's anchor
  return 0;
}

int csAddAdminSchedule(tmTxnDesc* t, const AdminScheduleDef* def, int makeActive) {
  // Adds a received administrative schedule in the caller's transaction and, when `makeActive` is
  // set, associates it with node 0. A caller that replaces a schedule can keep the local state by
  // passing on the `wasActive` result of csDelAdminScheduleObject.
  if (t == nullptr || def == nullptr) return 4;
  ScheduleTimes times;
  if (!CheckAdminScheduleDef(*def, &times)) return 4;
  if (CsLockUniverse(t, ixLock) != 0 || CsLockSchedule(t, kServerCmdDomain, def->name, xLock) != 0) {
    OUT_DIAG("Unable to add administrative schedule--lock conflict detected.~");
    return 9;
  }
  TableHandle* schedules = nullptr;
  int rc = tbOpen(t, kSchedulesTable, &schedules);
  if (rc != TB_OK) return OpenFailure(rc, kSchedulesTable, __LINE__);
  TRACE(TR_CC, "Adding administrative schedule %s.\n", def->name);
  PackedDate now;
  LocalDate(&now);
  ColumnVector row[kScheduleColumns] = {};
  unsigned char dates[3 * PACKED_DATE_LENGTH];
  // The command is passed as the objects text and the options are empty, the layout
  // csSendAdminScheduleObject reads back.
  ScheduleRow(row, kServerCmdDomain, def->name, def->description, times, kActionAdminCommand, "", def->command, now,
              dates);
  if ((rc = tbInsert(schedules, row)) != TB_OK) return InsertFailure(rc, kSchedulesTable, __LINE__);
  if (!makeActive) return 0;

  auto* ids = static_cast<int32_t*>(PK_ALLOC(sizeof(int32_t)));
  if (ids == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Node id list", static_cast<int>(sizeof(int32_t)));
    return 3;
  }
  ids[0] = 0;
  // A list of one node, id 0, the same id that the active tests in csSendAdminScheduleObject and
  // csDelAdminScheduleObject look up.
  AdmNodeIdList list{1, ids};
  rc = CsDefAssoc(t, &list, def->name, kServerCmdDomain, ADM_CONFIG_MANAGER, nullptr);
  switch (rc) {
    case 0: return 0;
    case 1: outMsgf(130); return 1;
    case 2: outMsgf(131); return 2;
    default:
      OUT_DIAG("Unexpected error %d adding active administrative schedule %s.~", rc, def->name);
      return 4;
  }
}

int csDelAdminScheduleObject(tmTxnDesc* t, const char* name, int mode, int* kept, int* wasActive) {
  // Both results are cleared before any check, so they are defined on error returns too.
  if (kept != nullptr) *kept = 0;
  if (wasActive != nullptr) *wasActive = 0;
  if (t == nullptr || name == nullptr) return 4;
  // An unknown mode is refused before anything is changed.
  if (mode < 0 || mode > 3) {
    OUT_DIAG("Invalid object deletion mode %d.~", mode);
    return 4;
  }
  if (CsLockUniverse(t, xLock) != 0) {
    OUT_DIAG("Unable to delete admin schedule %s on managed server--lock conflict detected.~", name);
    return 9;
  }
  TableHandle *schedules = nullptr, *associations = nullptr, *pending = nullptr;
  int rc = tbOpen(t, kSchedulesTable, &schedules);
  if (rc == TB_OK) rc = tbOpen(t, kAssociationTable, &associations);
  if (rc == TB_OK) rc = tbOpen(t, kPendingTable, &pending);
  if (rc != TB_OK) return OpenFailure(rc, kSchedulesTable, __LINE__);
  ColumnVector link[kAssociationColumns] = {};
  SetScheduleKey(link, kServerCmdDomain, name);
  SetInt(link[2], TB_COL_INT32, 0);
  if (mode != 1) {
    rc = tbFetch(associations, link, nullptr, 0);
    if (rc == TB_OK) {
      // An active schedule stays.
      if (mode == 0) outMsgf(3354, name);
      else if (mode == 2) outMsgf(3355, name);
      if (kept != nullptr) *kept = 1;
      return 0;
    }
    if (rc != TB_NOT_FOUND) return DeleteFailure(rc, kAssociationTable, __LINE__);
  }
  TRACE(TR_CC, "Deleting administrative schedule %s in mode %d.\n", name, mode);
  ColumnVector key[kScheduleColumns] = {};
  SetScheduleKey(key, kServerCmdDomain, name);
  rc = tbDelete(schedules, key, nullptr, 0);
  // A schedule that does not exist counts as deleted: the call returns 0 with *kept and *wasActive
  // still 0.
  if (rc == TB_NOT_FOUND) return 0;
  if (rc != TB_OK) return DeleteFailure(rc, kSchedulesTable, __LINE__);
  rc = tbDelete(associations, link, nullptr, 0);
  // In modes other than 1 the fetch above has already found no association, so this branch belongs
  // to mode 1. *wasActive tells the caller that a replacement should be made active again. The
  // pending entries of node 0 are removed along with the association.
  if (rc == TB_OK) {
    if (wasActive != nullptr) *wasActive = 1;
    const std::vector<int32_t> administrative{0};
    if ((rc = DeletePending(t, pending, kServerCmdDomain, name, &administrative)) != 0) {
      if (rc == 1) outMsgf(130);
      return rc;
    }
  } else if (rc != TB_NOT_FOUND) {
    return DeleteFailure(rc, kAssociationTable, __LINE__);
  }
  if (mode == 0) outMsgf(3356, name);
  else if (mode == 2) outMsgf(3357, name);
  return 0;
}

int csCleanupScheds(tmTxnDesc* t, CsSavedSchedules* saved) {
  // The last step of replacing a domain. It must follow the csAddSchedule calls for all received
  // schedules, since an entry not yet marked as received would lose its associations. The list
  // itself stays the caller's to free with csFreeSavedSchedules.
  if (saved == nullptr) return 0;
  if (t == nullptr) return 4;
  TableHandle* associations = nullptr;
  int rc = tbOpen(t, kAssociationTable, &associations);
  if (rc != TB_OK) return OpenFailure(rc, kAssociationTable, __LINE__);
  for (int32_t i = 0; i < saved->count; ++i) {
    const ScheduleDef& def = saved->entries[i].definition;
    // Still unmarked means the configuration manager no longer sent this schedule. Its Schedules
    // and pending rows went in csDeleteDomain, so the associations are what remains.
    if (def.received) continue;
    TRACE(TR_CC, "Removing all association records for deleted schedule %s in domain %s.\n", def.schedule,
          def.domain);
    std::vector<StoredRow> links;
    if (!Scanned(associations, kAssociationColumns, def.domain, def.schedule, kAssociationTable, __LINE__, &links))
      return 4;
    for (StoredRow& stored : links) {
      ColumnVector* a = StoredColumns(stored);
      if (CsLockNode(t, tbIntColumn(a[2], -1), xLock) != 0) return 9;
      rc = tbDelete(associations, a, nullptr, 0);
      // A full log returns 1 without a message, as in csDeleteDomain. An association that is
      // already gone is accepted.
      if (rc == TB_LOG_FULL) return 1;
      if (rc != TB_OK && rc != TB_NOT_FOUND) {
        outMsgf(104, __FILE__, __LINE__, rc, kAssociationTable);
        return 4;
      }
    }
  }
  return 0;
}

int csMatchAdScheds(tmTxnDesc* t, const char* patterns, slist* names) {
  // Returns 0 with *names null when the patterns are valid but nothing matches, so callers must
  // test the list as well as the return code. A null or empty pattern list gives 4.
  if (names != nullptr) *names = nullptr;
  if (t == nullptr || patterns == nullptr || names == nullptr || patterns[0] == '\0') return 4;
  std::vector<std::string> list;
  {
    std::string upper = Upper(patterns);
    std::vector<char> text(upper.begin(), upper.end());
    text.push_back('\0');
    // An item cannot be longer than the whole text, so one buffer of that size serves every item.
    std::vector<char> item(text.size() + 1);
    char* cursor = text.data();
    while (GetListItem(&cursor, item.data()) != nullptr) {
      if (item[0] == '\0') continue;
      if (EncodePattern(item.data(), static_cast<int>(std::strlen(item.data()))) != 0) return 4;
      list.emplace_back(item.data());
    }
  }
  if (list.empty()) return 4;
  if (CsLockUniverse(t, sLock) != 0) return 4;
  TableHandle* schedules = nullptr;
  int rc = tbOpen(t, kSchedulesTable, &schedules);
  if (rc != TB_OK) return OpenFailure(rc, kSchedulesTable, __LINE__);
  std::vector<StoredRow> rows;
  if (!Scanned(schedules, kScheduleColumns, kServerCmdDomain, nullptr, kSchedulesTable, __LINE__, &rows)) return 4;
  slist found = nullptr;
  for (StoredRow& stored : rows) {
    ColumnVector* row = StoredColumns(stored);
    if (tbIntColumn(row[11], -1) != kActionAdminCommand) continue;
    std::string name = TextOf(row[1]);
    for (const std::string& pattern : list) {
      // The loop stops at the first matching pattern, so a name that matches several patterns is
      // added once.
      if (!Matches(name, pattern)) continue;
      slist grown = AddString(name.c_str(), found);
      if (grown == nullptr) {
        // When AddString fails, the list built so far is still held here and must be released
        // before returning.
        if (found != nullptr) PK_FREE(found);
        outMsgf(132, __FILE__, __LINE__, "slist", static_cast<int>(name.size() + 1));
        return 4;
      }
      found = grown;
      break;
    }
  }
  *names = found;
  return 0;
}

int csDeleteDomain(tmTxnDesc* t, const char* domain, int replace, CsSavedSchedules** saved) {
  if (t == nullptr || domain == nullptr) return 4;
  if (replace) {
    // `saved` must be given and *saved must be null when replacing. An existing list would
    // otherwise be overwritten at the end and its memory lost.
    if (saved == nullptr) {
      OUT_DIAG("Invalid value for schedInfoP.~");
      return 4;
    }
    if (*saved != nullptr) {
      OUT_DIAG("Invalid value for *schedInfoP.~");
      return 4;
    }
  }
  if (CsLockUniverse(t, ixLock) != 0) return 9;
  TableHandle *schedules = nullptr, *pending = nullptr;
  int rc = tbOpen(t, kSchedulesTable, &schedules);
  if (rc == kTableMissing) return 0;  // a database without the scheduler's tables holds no schedule
  if (rc == TB_OK) rc = tbOpen(t, kPendingTable, &pending);
  if (rc != TB_OK) return OpenFailure(rc, kSchedulesTable, __LINE__);
  std::vector<StoredRow> rows;
  if (!Scanned(schedules, kScheduleColumns, domain, nullptr, kSchedulesTable, __LINE__, &rows)) return 4;
  CsSavedSchedules* list = nullptr;
  // The list stays local until everything has succeeded. Each failure after this point frees it,
  // so the caller's *saved remains null.
  auto fail = [&](int code) {
    csFreeSavedSchedules(&list);
    return code;
  };
  for (StoredRow& stored : rows) {
    ColumnVector* row = StoredColumns(stored);
    ScheduleDef def;
    CsBuildScheduleDef(row, &def);
    if (CsLockSchedule(t, domain, def.schedule, xLock) != 0) return fail(9);
    rc = tbDelete(schedules, row, nullptr, 0);
    if (rc != TB_OK) return fail(DeleteFailure(rc, kSchedulesTable, __LINE__, false));
    TRACE(TR_SCHED, "Deleting schedule %s in domain %s\n", def.schedule, domain);
    // The time of change is saved with the definition so that csAddSchedule can restore it if the
    // same definition is received again.
    if (replace && (rc = Save(&list, def, IsDate(row[14]) ? DateOf(row[14]) : DATE_NONE)) != 0) return fail(rc);
  }
  // Without `replace` the work ends with the Schedules rows; no list is built and this function
  // deletes no pending rows.
  if (!replace) return 0;
  // The pending rows of every schedule of the domain; the associations stay.
  std::vector<StoredRow> entries;
  // A pending row holds its domain in column 2, so the whole table is read and filtered here.
  // These entries were computed from the old definitions; csAddSchedule generates new ones from
  // the associations that stay.
  if (!Scanned(pending, kPendingColumns, nullptr, nullptr, kPendingTable, __LINE__, &entries)) return fail(4);
  for (StoredRow& entry : entries) {
    ColumnVector* p = StoredColumns(entry);
    if (TextOf(p[2]) != domain) continue;
    if ((rc = PendingDelete(t, pending, p)) != TB_OK) return fail(DeleteFailure(rc, kPendingTable, __LINE__, false));
  }
  *saved = list;
  return 0;
}
