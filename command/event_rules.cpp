// Event rules and the event commands: ENABLE and DISABLE EVENTS (the local
// server's vectors changed at once and stored in Server.Eventvectors, a rule
// row in Server.Eventrules or Client.Eventrules, the older rules it
// supersedes removed), QUERY ENABLED and QUERY EVENTRULES, BEGIN and END
// EVENTLOGGING, the client vector builder and the start of event logging.
// See command/README.md ("Event logging").
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "contract/adm.h"
#include "command/adm_int.h"
#include "contract/el.h"
#include "command/el_int.h"
#include "identity/ident.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "contract/sm.h"
#include "contract/sm_srvdef.h"
#include "contract/admstart.h"
#include "table/tb.h"

namespace {

using el::HasBit;
using el::SetBit;
using el::State;

// The server rules and the stored server vectors share this one lock resource; the client rules
// have their own. A path that touches either server table must therefore take the same number, or
// it would not be ordered against the other server paths here.
constexpr uint32_t kServerEventsLock = 17009;
constexpr uint32_t kClientEventsLock = 17010;
// Listing rules, inserting a rule and building another server's vectors pass kSharedLock. Storing
// a vector and cleaning up server rules pass kExclusiveLock.
constexpr int kSharedLock = 3;
constexpr int kExclusiveLock = 6;
constexpr int kTraceEvents = 22;

constexpr const char* kServerRules = "Server.Eventrules";
constexpr const char* kClientRules = "Client.Eventrules";
constexpr const char* kVectors = "Server.Eventvectors";
constexpr int kServerRuleColumns = 9;
constexpr int kClientRuleColumns = 10;
// Sizes the row arrays that serve both rule tables, so it must be at least the larger of the two
// column counts above. Raise it together with them.
constexpr int kMaxRuleColumns = 10;
// Stored in the server column of rules that concern this server itself. QueryRules compares
// against it to tell local rules from those of other servers, and RefreshSessions uses it to skip
// the session walk.
constexpr const char* kLocalServer = "$$LOCALSERVER$$";
// The flag value for ENABLE, both as a parameter and in the stored rule column; DISABLE is 0.
// QueryRules rejects a stored flag that is neither.
constexpr int kEnable = 255;
constexpr int kMaxList = 1500;
// Bounds the receiver numbers one command can collect. Duplicates are dropped first, so the bound
// concerns distinct receivers, not list items.
constexpr int kMaxItems = 64;
constexpr int kMaxEvents = 760;  // a 1,500-character list has no more items

// Rule columns by kind: date, sequence, then the named ones.
struct RuleLayout {
  const char* table;
  int columns;
  // Indexes into a fetched or inserted row. Date and sequence are columns 0 and 1 in both tables,
  // while the rest differ: the receiver is column 2 of a server rule but column 3 of a client
  // rule.
  int who, receiver, event, flag;
  uint32_t lock;
};
// RulesCleanup and RefreshSessions recognise the kind of rule by comparing a layout's address with
// that of kClientLayout. Pass these two objects by reference; a copy of the client layout would be
// handled as a server layout.
constexpr RuleLayout kServerLayout{kServerRules, kServerRuleColumns, 5, 2, 3, 4, kServerEventsLock};
constexpr RuleLayout kClientLayout{kClientRules, kClientRuleColumns, 2, 3, 4, 5, kClientEventsLock};

// ---------------------------------------------------------------------------
// Columns and lists
// ---------------------------------------------------------------------------

ColumnVector Bytes(const void* bytes, size_t length) {
  // The column only points at the caller's bytes, so they must stay in place until the table call
  // is done. A length of zero gives a null pointer, which ColumnText and ColumnDate treat like an
  // absent value.
  ColumnVector c{};
  c.type = TB_COL_STRING;
  c.pointer = length > 0 ? const_cast<void*>(bytes) : nullptr;
  c.value = static_cast<uint32_t>(length);
  return c;
}
ColumnVector Text(const char* text) { return Bytes(text, std::strlen(text)); }
ColumnVector Int(uint32_t type, int32_t value) {
  ColumnVector c{};
  c.type = type;
  // The value field holds the number itself for integer columns and the byte length for strings. A
  // negative number goes through the unsigned cast.
  c.value = static_cast<uint32_t>(value);
  return c;
}

// A text column as a terminated copy in `out` (`size` bytes, cut to fit).
void ColumnText(const ColumnVector& c, char* out, size_t size) {
  // Column text carries a length and no terminator. With a 64-byte buffer, a 70-byte column gives
  // 63 bytes and the terminator, while a column that is not a string gives an empty text. `size`
  // must be at least 1, because size - 1 is computed unsigned.
  size_t n = 0;
  if (c.type == TB_COL_STRING && c.pointer != nullptr) {
    n = c.value < size - 1 ? c.value : size - 1;
    std::memcpy(out, c.pointer, n);
  }
  out[n] = '\0';
}

// The six bytes of a date column (zero when absent or short).
void ColumnDate(const ColumnVector& c, unsigned char* bytes) {
  // Clearing first means a short column leaves zeros in the remaining bytes, so the later memcmp
  // of dates works on defined data.
  std::memset(bytes, 0, PACKED_DATE_LENGTH);
  if (c.type == TB_COL_STRING && c.pointer != nullptr)
    std::memcpy(bytes, c.pointer, c.value < PACKED_DATE_LENGTH ? c.value : PACKED_DATE_LENGTH);
}

// A comma list split in place: the items (empty ones skipped), upper-cased.
struct List {
  // The items point into this same object's text, so a filled List must not be copied or moved:
  // the copy's items would still point into the source.
  char text[ADM_TOKEN_BUFFER_SIZE] = {};
  char* items[kMaxEvents] = {};
  int count = 0;
};
void Split(const char* source, List* list) {
  list->count = 0;
  if (source == nullptr) return;
  // The list is split in a private copy because strtok_r writes terminators into its input, and
  // the command tokens are still needed for messages. Text beyond the buffer is cut.
  std::snprintf(list->text, sizeof list->text, "%s", source);
  StrUpper(list->text);
  char* save = nullptr;
  // strtok_r treats a run of commas as one separator: "A,,B" gives A and B. Blanks around an item
  // are kept, and items after the first kMaxEvents are dropped.
  for (char* item = strtok_r(list->text, ",", &save); item != nullptr && list->count < kMaxEvents;
       item = strtok_r(nullptr, ",", &save))
    list->items[list->count++] = item;
}

// A name turned into an encoded match pattern in `out`.
int Pattern(const char* name, char* out, size_t size) {
  // The name is copied and then encoded in place, so the caller's text stays printable. The length
  // is measured before encoding and returned, because Match takes the pattern with an explicit
  // length.
  std::snprintf(out, size, "%s", name);
  int n = static_cast<int>(std::strlen(out));
  EncodePattern(out, n);
  return n;
}
bool Matches(const char* value, const char* pattern, int patternLength) {
  return Match(value, static_cast<int>(std::strlen(value)), pattern, patternLength) != 0;
}

// Tells a command entered at the server console from one of an administrator session; BEGIN and
// END hand the answer on to the receivers.
bool Console(const admCmdDesc* cmd) { return std::strcmp(cmd->adminName, "SERVER_CONSOLE") == 0; }

// ---------------------------------------------------------------------------
// Locks and transactions
// ---------------------------------------------------------------------------

int LockEvents(tmTxnDesc* transaction, uint32_t resource, int mode) {
  if (tmLock(transaction, resource, 0, nullptr, 0, mode, 1) == TM_LOCK_GRANTED) return 0;
  if (resource == kServerEventsLock)
    TRACE(kTraceEvents, "Lock acquisition (%s) failed for ADM server events.\n", tmLockMode(mode));
  else
    TRACE(kTraceEvents, "Lock acquisition (%s) failed for ADM client events.\n", tmLockMode(mode));
  return -1;
}

// Begins a transaction, takes the lock and opens the table: 0; else 14
// (begin or lock) or 4 (open, after message 101), nothing left open.
int OpenLocked(const char* table, uint32_t resource, int mode, tmTxnDesc** transaction, TableHandle** handle) {
  // Begin, lock, open is the order the callers rely on: the lock belongs to the new transaction,
  // so ending or aborting that transaction is the one cleanup they need. On failure the
  // transaction is already aborted and must not be touched again.
  if (tmBegin(transaction) != TM_OK) {
    OUT_DIAG("Error beginning event logging transaction.~");
    return RC_NOTAVAILABLE;
  }
  if (LockEvents(*transaction, resource, mode) != 0) {
    tmAbort(*transaction);
    return RC_NOTAVAILABLE;
  }
  int rc = tbOpen(*transaction, table, handle);
  if (rc != TB_OK) {
    // Only this branch returns RC_ERROR, which lets UpdateRules and QueryRules add message 2032
    // for an open failure and stay quiet for a begin or lock failure.
    tmAbort(*transaction);
    outMsgf(101, __FILE__, __LINE__, rc, table);
    return RC_ERROR;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Stored vectors
// ---------------------------------------------------------------------------

// Stores the local server vector of slot `r` (a copy taken under the mutex):
// 0; 12 database full, 11 log full, 14 or 4 on other failures. A receiver
// without a row yet gets one.
int UpdateServerVector(int r, const unsigned char* vector) {
  tmTxnDesc* transaction = nullptr;
  TableHandle* handle = nullptr;
  if (int rc = OpenLocked(kVectors, kServerEventsLock, kExclusiveLock, &transaction, &handle); rc != 0) return rc;
  // The row is the slot number as key and the whole vector as column 1. The vector is not copied
  // here, so the caller's buffer must outlive the call.
  ColumnVector row[2] = {Int(TB_COL_INT32, r), Bytes(vector, EL_SERVER_VECTOR_SIZE)};
  int rc = tbUpdate(handle, row, 1);
  // Update first, insert only when there is no row: after the first store of a slot the update is
  // enough, and the key stays unique.
  if (rc == TB_NOT_FOUND) rc = tbInsert(handle, row);
  if (rc == TB_OK) return tmEnd(transaction) == TM_OK ? 0 : RC_NOTAVAILABLE;
  tmAbort(transaction);
  // Codes 4 and 5 are the table layer's answers for a full database and a full log, as UpdateRules
  // and UpdateFailed also read them. They return without message 103.
  if (rc == 4) return RC_INUSE;
  if (rc == 5) return RC_NOTFOUND;
  outMsgf(103, __FILE__, __LINE__, rc, kVectors);
  return RC_NOTAVAILABLE;
}

// One stored rule as a scan gives it: its key columns and its texts.
struct RuleRow {
  // These columns may point into the scan's row buffer, which the next fetch reuses. Use them
  // inside the callback only; the text and date fields below are copies.
  ColumnVector key[2];
  unsigned char date[PACKED_DATE_LENGTH];
  char who[kMaxList + 1], receiver[64], event[64];
  int flag;
};

// Calls `each` for every rule of the open table in key order (oldest
// first): 0 after the last; the first non-zero code `each` returns; 14
// after message 105 when the scan fails, the transaction aborted.
template <typename Each>
int ScanRules(tmTxnDesc* transaction, TableHandle* handle, const RuleLayout& layout, Each each) {
  // No bounds are given, so the scan covers the whole table. The key starts with the date, then
  // the sequence, which is why rows arrive oldest first.
  int rc = tbSearchBounds(handle, nullptr, 0, 0, nullptr, 0, 0);
  char buffer[TB_ROW_BUFFER_SIZE];
  RuleRow rule;
  while (rc == TB_OK) {
    // A fresh row for each fetch, so that no column keeps a value from the rule before.
    ColumnVector row[kMaxRuleColumns] = {};
    rc = tbFetchNext(handle, row, buffer, sizeof buffer);
    // The normal end leaves the transaction open: the caller may scan again, as QueryRules does
    // for each receiver, and must then end it.
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != TB_OK) break;
    rule.key[0] = row[0];
    rule.key[1] = row[1];
    ColumnDate(row[0], rule.date);
    ColumnText(row[layout.who], rule.who, sizeof rule.who);
    ColumnText(row[layout.receiver], rule.receiver, sizeof rule.receiver);
    ColumnText(row[layout.event], rule.event, sizeof rule.event);
    // A flag column without a usable number becomes -1, which is neither ENABLE nor DISABLE.
    rule.flag = tbIntColumn(row[layout.flag], -1);
    // When the callback stops the scan, nothing is aborted here. The callback must have aborted
    // the transaction itself before it returns a non-zero code, since callers just return on any
    // non-zero result.
    if (int stop = each(rule); stop != 0) return stop;
  }
  outMsgf(105, __FILE__, __LINE__, layout.table);
  tmAbort(transaction);
  return RC_NOTAVAILABLE;
}

// ---------------------------------------------------------------------------
// Rules
// ---------------------------------------------------------------------------

// 1 when the simple event resolves to a member of the class of the family.
bool IsClassMember(const char* event, int cls, bool client) {
  EVENTLOGV* v = State();
  int number = el::FindSimpleEvent(event, client);
  // An event text that FindSimpleEvent gives no number for, is a member of no class. The test also
  // guards HasBit against a negative index.
  if (v == nullptr || number < 0) return false;
  // The class vectors are shared state in EVENTLOGV. The mutex is taken here, so a caller must not
  // already hold it.
  pkAcquireMutex(&v->mutex);
  bool member = HasBit(client ? v->clientClass[cls] : v->serverClass[cls], number);
  pkReleaseMutex(&v->mutex);
  return member;
}

// Gives the index into the class table, which is also the index of serverClass and clientClass, or
// -1 when the name is not exactly a class name. Names are compared case-sensitively, so they must
// be upper-cased first, as Split does.
int ClassOf(const char* name) {
  for (int c = 0; c < EL_CLASSES; ++c)
    if (std::strcmp(name, el::kClassTable[c]) == 0) return c;
  return -1;
}

// Whether an old rule's event is superseded by the new one's.
bool Supersedes(const char* newEvent, const char* oldEvent, bool client) {
  // "ALL" is tested before the class and pattern branches because it covers any older event text,
  // including classes and patterns.
  if (std::strcmp(newEvent, "ALL") == 0) return true;
  int cls = ClassOf(newEvent);
  if (cls >= 0) {
    if (std::strcmp(oldEvent, newEvent) == 0) return true;
    // A class replaces the same class or a single event inside it. A server rule can name client
    // events too, so its older events are tried in both families; a client rule is checked against
    // the client family alone.
    return IsClassMember(oldEvent, cls, client) || (!client && IsClassMember(oldEvent, cls, true));
  }
  char pattern[kMaxList + 1];
  // Anything else is matched as a pattern against the old event's text: a new "BQX12*" supersedes
  // an old "BQX1234", but a new "BQX1234" does not supersede an old "BQX12*". A plain name matches
  // just itself.
  int n = Pattern(newEvent, pattern, sizeof pattern);
  return Matches(oldEvent, pattern, n);
}

// Deletes the rules older than `date` that the new rule supersedes: 0, 11
// when a delete found no log space, 14 on other failures.
int RulesCleanup(const RuleLayout& layout, const unsigned char* date, const char* who, const char* receiver,
                 const char* event) {
  bool client = &layout == &kClientLayout;
  tmTxnDesc* transaction = nullptr;
  TableHandle* handle = nullptr;
  int rc = OpenLocked(layout.table, layout.lock, client ? kSharedLock : kExclusiveLock, &transaction, &handle);
  if (rc != 0) return rc;
  // The new rule's target becomes the pattern, so a broad new target can replace older narrow
  // ones: "NODE*" covers an old rule for "NODE1", whereas a new rule for "NODE1" leaves "NODE*" in
  // place.
  char whoPattern[kMaxList + 1];
  int whoLength = Pattern(who, whoPattern, sizeof whoPattern);
  rc = ScanRules(transaction, handle, layout, [&](RuleRow& old) {
    // The dates are compared as bytes, most significant first. The new rule has exactly `date`, so
    // the >= test keeps it, and also keeps other rules stored within the same second.
    if (std::memcmp(old.date, date, PACKED_DATE_LENGTH) >= 0) return 0;
    // The target is matched as a pattern, but the receiver must be identical. A rule for one
    // receiver never removes that of another.
    if (!Matches(old.who, whoPattern, whoLength) || std::strcmp(old.receiver, receiver) != 0) return 0;
    if (!Supersedes(event, old.event, client)) return 0;
    // Date and sequence together identify the row. They still point into the scan buffer, so the
    // delete must come before the next fetch.
    ColumnVector key[kMaxRuleColumns] = {old.key[0], old.key[1]};
    int deleted = tbDelete(handle, key, nullptr, 0);
    if (deleted == TB_OK) return 0;
    if (deleted != 5) outMsgf(104, __FILE__, __LINE__, deleted, layout.table);
    // Aborting also drops the deletes already made in this pass, so the cleanup takes effect as a
    // whole or not at all. The new rule stays, since UpdateRules committed it earlier.
    tmAbort(transaction);
    return deleted == 5 ? static_cast<int>(RC_NOTFOUND) : static_cast<int>(RC_NOTAVAILABLE);
  });
  if (rc != 0) return rc;
  // The deletes become permanent only here. If the commit fails, the superseded rules remain
  // stored.
  return tmEnd(transaction) == TM_OK ? 0 : RC_NOTAVAILABLE;
}

// The running sessions a stored rule concerns build their vectors again:
// the node sessions of a client rule, the event-logging sessions of the
// servers of a server rule (none for the local server, whose vectors the
// command changed itself). The session walk compares names exactly, so a
// pattern refreshes every such session ("*"): the builders apply only the
// rules that match each one.
void RefreshSessions(const RuleLayout& layout, const char* who) {
  if (&layout != &kClientLayout && std::strcmp(who, kLocalServer) == 0) return;
  // A pattern is widened to "*" rather than passed on. For "NODE1?" the walk touches sessions the
  // rule does not concern; rebuilding those costs time but does not change which rules apply to
  // them.
  const char* name = std::strpbrk(who, "*?") != nullptr ? "*" : who;
  if (&layout == &kClientLayout)
    smUpdateClientEventVectors(name);
  else
    smUpdateServerEventVectors(name);
}

// Inserts one rule in a transaction of its own and removes what it
// supersedes. 0; 7 database full, 6 log full, 4 other insert or open
// failures, 14 begin or lock failures; a failure marks the command failed.
int UpdateRules(admCmdDesc* cmd, const RuleLayout& layout, const char* who, const char* receiver, const char* event,
                int flag) {
  tmTxnDesc* transaction = nullptr;
  TableHandle* handle = nullptr;
  // This transaction is independent of cmd->transaction: a rule committed here stays stored even
  // if a later rule of the same command fails.
  int rc = OpenLocked(layout.table, layout.lock, kSharedLock, &transaction, &handle);
  if (rc != 0) {
    if (rc == RC_ERROR) outRptf(cmd->outputStream, 2032, cmd->commandName);
    cmd->rollback = 1;
    return rc;
  }
  // The time is taken once and used both as the key of the new row and as the limit for
  // RulesCleanup. Reading the clock again for the cleanup could make the new rule look older than
  // itself.
  PackedDate now;
  LocalDate(&now);
  unsigned char date[PACKED_DATE_LENGTH];
  DateToBytes(now, date);
  // Columns not assigned below stay empty. The text columns point at the caller's strings, which
  // must stay valid until the insert returns.
  ColumnVector row[kMaxRuleColumns] = {};
  row[0] = Bytes(date, PACKED_DATE_LENGTH);
  row[layout.who] = Text(who);
  row[layout.receiver] = Text(receiver);
  row[layout.event] = Text(event);
  row[layout.flag] = Int(TB_COL_INT32, flag);
  int sequence = 0;
  // One command can store many rules in the same second, so the sequence makes the key unique: the
  // first rule of a second gets 0, the next finds 0 taken and gets 1. The count stops after 32767,
  // the largest value of the 16-bit column, and the duplicate then falls into the error path
  // below.
  do {
    row[1] = Int(TB_COL_INT16, sequence);
    rc = tbInsert(handle, row);
  } while (rc == TB_DUPLICATE && ++sequence <= 0x7FFF);
  if (rc != TB_OK) {
    tmAbort(transaction);
    cmd->rollback = 1;
    if (rc == 4) {
      outRptf(cmd->outputStream, 2028, cmd->commandName);
      return RC_NODB;
    }
    if (rc == 5) {
      outRptf(cmd->outputStream, 2027, cmd->commandName);
      return RC_NOLOG;
    }
    // Reached for errors other than a full database or log, including a second whose sequence
    // numbers are all used.
    outMsgf(102, __FILE__, __LINE__, rc, layout.table);
    outRptf(cmd->outputStream, 2032, cmd->commandName);
    return RC_ERROR;
  }
  if (tmEnd(transaction) != TM_OK) {
    cmd->rollback = 1;
    outRptf(cmd->outputStream, 2032, cmd->commandName);
    return RC_ERROR;
  }
  // Cleanup runs after the commit, in its own transaction, so a failure there cannot lose the new
  // rule. Its code is returned, but rollback is not set for it.
  rc = RulesCleanup(layout, date, who, receiver, event);
  // The sessions are refreshed after the insert and the cleanup, whatever the cleanup gave,
  // because the new rule is already in force and the builders read the stored table.
  RefreshSessions(layout, who);
  return rc;
}

// ---------------------------------------------------------------------------
// Names of nodes and servers
// ---------------------------------------------------------------------------

// 1 when the node name (or pattern) names at least one registered node.
bool IsValidTarget(admCmdDesc* cmd, const char* name, bool node) {
  bool wild = std::strpbrk(name, "*?") != nullptr;
  // A plain node name is looked up directly and can be told apart as not registered (2146) or
  // failed (2032). Patterns, and server names of either form, go through the list match below.
  if (node && !wild) {
    int32_t id = 0;
    int rc = admGetNodeId(name, &id);
    if (rc == ADM_NODE_NOT_REGISTERED) {
      outRptf(cmd->outputStream, 2146, cmd->commandName, name);
      return false;
    }
    if (rc != 0) {
      outRptf(cmd->outputStream, 2032, cmd->commandName);
      return false;
    }
    return true;
  }
  tmTxnDesc* transaction = nullptr;
  if (tmBegin(&transaction) != TM_OK) {
    outRptf(cmd->outputStream, 2032, cmd->commandName);
    return false;
  }
  slist list = nullptr;
  int rc = node ? tuMatchStrCol(transaction, name, "Nodes", 0, &list) : admMatchServers(transaction, name, &list);
  // The match is finished once the list is filled, so the transaction ends before the result is
  // judged; there is then one end for success and failure.
  tmEnd(transaction);
  // Whether there was a match has to be worked out before the list is freed on the next line.
  bool found = list != nullptr && list[0] != nullptr;
  if (list != nullptr) PK_FREE(list);
  if (rc != 0) {
    outRptf(cmd->outputStream, 2032, cmd->commandName);
    return false;
  }
  if (!found) {
    if (node)
      outRptf(cmd->outputStream, 2624, cmd->commandName);
    else if (!wild)
      outRptf(cmd->outputStream, 1663, cmd->commandName, name);
    else
      outRptf(cmd->outputStream, 1701, cmd->commandName);
  }
  return found;
}

// ---------------------------------------------------------------------------
// ENABLE and DISABLE EVENTS
// ---------------------------------------------------------------------------

// The receivers of a list until "ALL", each checked (1810 when unknown);
// "ALL" adds every name but ADMIN (and but ACTLOG when `local`). Returns the
// count; *recognised is set when any name was known.
int CollectReceivers(admCmdDesc* cmd, const List& list, bool local, int flag, int* numbers, bool* recognised,
                     int* lastLookup) {
  int count = 0;
  for (int k = 0; k < list.count; ++k) {
    const char* item = list.items[k];
    if (std::strcmp(item, "ALL") == 0) {
      // "ALL" replaces what was collected so far instead of adding to it, so "FILE,ALL" gives no
      // receiver twice. Items after "ALL" are not looked at, which means an unknown name there
      // draws no message.
      count = 0;
      for (int r = 0; r < EL_ANY_RECEIVER; ++r)
        if (r != RECEIVER_ADMIN && !(local && r == RECEIVER_ACTLOG)) numbers[count++] = r;
      *recognised = true;
      *lastLookup = 0;
      return count;
    }
    // *lastLookup reflects just the last item examined: "FILE,NONE" with an unknown NONE leaves
    // RC_SYNTAX, while "NONE,FILE" leaves 0. The local form returns it as its result.
    int r = FindReceiver(item);
    *lastLookup = r < 0 ? RC_SYNTAX : 0;
    if (r < 0) {
      outRptf(cmd->outputStream, 1810, cmd->commandName, item);
      continue;
    }
    *recognised = true;
    // DISABLE is refused for ACTLOG on the local server. The name still counts as recognised, so a
    // list of only ACTLOG gives a count of 0 without the "no valid receiver" path in
    // EnableDisableLocal.
    if (local && r == RECEIVER_ACTLOG && flag != kEnable) {
      outRptf(cmd->outputStream, 1829, cmd->commandName);
      continue;
    }
    bool seen = false;
    // Duplicates are dropped, so the same change is not applied and stored twice for one receiver.
    for (int i = 0; i < count; ++i) seen |= numbers[i] == r;
    if (!seen && count < kMaxItems) numbers[count++] = r;
  }
  return count;
}

// Slot 11 as the union of slots 0 to 10. Mutex held.
void SetServerAnyVector(EVENTLOGV* v) {
  unsigned char* any = v->serverVectors[EL_ANY_RECEIVER];
  // The slot is cleared before the OR so that bits disabled in the other slots disappear here too.
  // Run it after any change of slots 0 to 10, or the any-receiver slot goes stale.
  std::memset(any, 0, EL_SERVER_VECTOR_SIZE);
  for (int r = 0; r < EL_ANY_RECEIVER; ++r)
    for (int i = 0; i < EL_SERVER_VECTOR_SIZE; ++i) any[i] |= v->serverVectors[r][i];
}

// Works in three stages: change the vectors in memory under the mutex, store copies of the changed
// slots, then write one rule per receiver and accepted event. The caller must hold the busy flag,
// because the mutex is released between the stages and another command could otherwise mix its
// changes in.
int EnableDisableLocal(admCmdDesc* cmd, const List& receivers, const List& events, int flag) {
  EVENTLOGV* v = State();
  int numbers[kMaxItems];
  bool recognised = false;
  int lastLookup = 0;
  int count = CollectReceivers(cmd, receivers, true, flag, numbers, &recognised, &lastLookup);
  bool all = false;
  // `all` is worked out apart from the collected numbers because these do not show whether they
  // came from "ALL" or from single names.
  for (int k = 0; k < receivers.count && !all; ++k) all = std::strcmp(receivers.items[k], "ALL") == 0;
  if (count == 0 && !recognised) {
    outRptf(cmd->outputStream, 1827, cmd->commandName);
    return RC_NOTFOUND;
  }
  if (v == nullptr) return RC_NOTAVAILABLE;
  // One block holds RECEIVER_COUNT + 1 vectors: the first gathers the event bits, the rest take
  // the copies of the slots. Only the first is cleared, since the copies are overwritten in full
  // before use.
  auto* bits = static_cast<unsigned char*>(PK_ALLOC(EL_SERVER_VECTOR_SIZE * (RECEIVER_COUNT + 1)));
  if (bits == nullptr) {
    outMsgf(1809);
    return RC_NOMEMORY;
  }
  std::memset(bits, 0, EL_SERVER_VECTOR_SIZE);
  bool accepted[kMaxEvents] = {};
  pkAcquireMutex(&v->mutex);
  // The accepted events gather in the same bit vector, so each slot is changed once however long
  // the list is. Rejected ones are remembered by index, and their messages wait until the mutex is
  // released.
  for (int e = 0; e < events.count; ++e) accepted[e] = ResolveEvent(events.items[e], bits, 0) == 0;
  // "ALL" also changes the any-receiver slot itself.
  int slots[kMaxItems + 1];
  int slotCount = 0;
  for (int i = 0; i < count; ++i) slots[slotCount++] = numbers[i];
  if (all) slots[slotCount++] = EL_ANY_RECEIVER;
  // ENABLE ORs the bits in, DISABLE clears them. With slot byte 0x0C and event byte 0x06, ENABLE
  // gives 0x0E and DISABLE gives 0x08; bits of events not named keep their state.
  for (int i = 0; i < slotCount; ++i) {
    unsigned char* slot = v->serverVectors[slots[i]];
    for (int b = 0; b < EL_SERVER_VECTOR_SIZE; ++b)
      slot[b] = flag == kEnable ? (slot[b] | bits[b]) : (slot[b] & ~bits[b]);
  }
  // Must follow the slot changes and precede the copies, so that the stored any-receiver vector
  // agrees with the stored slots.
  SetServerAnyVector(v);
  // Copies of the changed slots, stored after the mutex is released.
  unsigned char* copies = bits + EL_SERVER_VECTOR_SIZE;
  // Copying lets the table work below run without the mutex, which should not be held across
  // transactions and lock waits.
  for (int r = 0; r < RECEIVER_COUNT; ++r)
    std::memcpy(copies + r * EL_SERVER_VECTOR_SIZE, v->serverVectors[r], EL_SERVER_VECTOR_SIZE);
  pkReleaseMutex(&v->mutex);
  for (int e = 0; e < events.count; ++e)
    if (!accepted[e]) outRptf(cmd->outputStream, 1801, cmd->commandName, events.items[e]);
  bool stored[RECEIVER_COUNT] = {};
  for (int i = 0; i < slotCount; ++i) {
    // Each change of a slot can change the union in slot 11, so that one is stored as well. The
    // `stored` marks keep it to one write: for slots 3 and 4 the writes are 3, 11, 4.
    for (int r : {slots[i], EL_ANY_RECEIVER}) {
      if (stored[r]) continue;
      stored[r] = true;
      // The change in memory stands whatever the store answers.
      UpdateServerVector(r, copies + r * EL_SERVER_VECTOR_SIZE);
    }
  }
  PK_FREE(bits);
  for (int i = 0; i < count; ++i) {
    // ACTLOG's vector is changed and stored like the others, but no rule row is written for it.
    if (numbers[i] == RECEIVER_ACTLOG) continue;
    for (int e = 0; e < events.count; ++e)
      if (accepted[e]) UpdateRules(cmd, kServerLayout, kLocalServer, GetReceiverName(numbers[i]), events.items[e], flag);
  }
  // This message comes out even when some events were rejected or a store failed; those cases have
  // reported themselves before.
  outRptf(cmd->outputStream, 1844, cmd->commandName);
  return lastLookup;
}

// Compares the first three characters with the prefixes of the agent table, so a pattern such as a
// prefix followed by "*" counts as an agent event too.
bool HasAgentPrefix(const char* event) {
  for (const el::AgentRow& row : el::kAgentTable)
    if (std::strncmp(event, row.prefix, 3) == 0) return true;
  return false;
}

// Changes no vector itself: it checks targets, receivers and events, then stores a rule for each
// valid combination. Two targets, two receivers and three events give twelve rules, each in its
// own transaction. UpdateRules then has the sessions concerned rebuild their vectors.
int EnableDisableRemote(admCmdDesc* cmd, const List& targets, bool nodes, const List& receivers,
                        const List& events, int flag) {
  // Indexed by position in the target list, and sized kMaxEvents because Split never returns more
  // items than that. A rejected target is skipped later without stopping the others.
  bool valid[kMaxEvents] = {};
  for (int t = 0; t < targets.count; ++t) valid[t] = IsValidTarget(cmd, targets.items[t], nodes);
  int numbers[kMaxItems];
  bool recognised = false;
  int lastLookup = 0;
  // `local` is false here, so ACTLOG is accepted for both flags and is included in "ALL".
  int count = CollectReceivers(cmd, receivers, false, flag, numbers, &recognised, &lastLookup);
  if (count == 0) {
    outRptf(cmd->outputStream, 1827, cmd->commandName);
    return RC_NOTFOUND;
  }
  // Application agents' events go to the VARNEK receiver of nodes alone.
  bool agentEvents = nodes && count == 1 && numbers[0] == RECEIVER_VARNEK;
  bool accepted[kMaxEvents] = {};
  for (int e = 0; e < events.count; ++e) {
    const char* event = events.items[e];
    bool ok = !(HasAgentPrefix(event) && !agentEvents);
    // The null vector asks just whether the event resolves, not for its bits. For nodes only the
    // client family counts; for servers either family will do, because a server forwards client
    // events as well as its own.
    if (ok) ok = ResolveEvent(event, nullptr, 1) == 0 || (!nodes && ResolveEvent(event, nullptr, 0) == 0);
    accepted[e] = ok;
    if (!ok) outRptf(cmd->outputStream, 1801, cmd->commandName, event);
  }
  // The kind of target picks the table, its columns and its lock together, so that they cannot
  // disagree.
  const RuleLayout& layout = nodes ? kClientLayout : kServerLayout;
  for (int t = 0; t < targets.count; ++t) {
    if (!valid[t]) continue;
    for (int i = 0; i < count; ++i)
      for (int e = 0; e < events.count; ++e)
        if (accepted[e]) UpdateRules(cmd, layout, targets.items[t], GetReceiverName(numbers[i]), events.items[e], flag);
  }
  outRptf(cmd->outputStream, 1844, cmd->commandName);
  return 0;
}

// The busy flag: one ENABLE or DISABLE at a time.
void EnterBusy(EVENTLOGV* v) {
  pkAcquireMutex(&v->mutex);
  while (v->busy != 0) pkWaitCondition(&v->busyCondition, &v->mutex);
  // The flag is held through table work, with the mutex released, because the code it protects
  // takes v->mutex itself. The wait above is a loop, so a woken thread checks again in case
  // another one got in first.
  v->busy = 1;
  pkReleaseMutex(&v->mutex);
}
void LeaveBusy(EVENTLOGV* v) {
  pkAcquireMutex(&v->mutex);
  v->busy = 0;
  // Wakes the waiting commands; one finds the flag clear and takes it, and the rest go back to
  // waiting.
  pkBroadcastCondition(&v->busyCondition);
  pkReleaseMutex(&v->mutex);
}

// ---------------------------------------------------------------------------
// QUERY ENABLED
// ---------------------------------------------------------------------------

// A list of event names as QUERY ENABLED prints it: "  A, B, ...", eight a
// line, a blank line after the last.
struct NameList {
  OutputStream* stream;
  char line[160] = {};
  int used = 0, printed = 0;
  void Add(const char* name) {
    // The line is flushed when the ninth name arrives, not after the eighth, so End always has the
    // last line to print. Ten names print as a line of eight ending in a comma and a line of two.
    if (printed > 0 && printed % 8 == 0) {
      outPrintf(stream, "%.*s,~", used, line);
      used = 0;
    }
    // Names come from 16-byte buffers, so eight of them with separators need at most 136
    // characters and fit the 160-byte line.
    used += std::snprintf(line + used, sizeof line - used, used == 0 ? "  %s" : ", %s", name);
    ++printed;
  }
  void End() { outPrintf(stream, "%.*s~~", used, line); }
};

// Prints the names of the events whose bit is `set` ("  A, B, ..." eight a
// line, a blank line after the list).
void PrintEventList(OutputStream* stream, const unsigned char* vector, int bits, bool set, bool client) {
  // `bits` limits which numbers are examined, and `set` chooses between listing enabled and
  // disabled events. The callers pass false when most are enabled, to keep the list short.
  NameList names{stream};
  for (int n = 0; n < bits; ++n) {
    if (HasBit(vector, n) != set) continue;
    char name[16];
    if (!client) {
      // Bit number and event number are the same for server events: bit 42 is BQX0042.
      std::snprintf(name, sizeof name, "BQX%04d", n);
    } else if (n < 1000) {
      // Client bits start at event 4000: bit 0 is BQY4000 and bit 999 is BQY4999.
      std::snprintf(name, sizeof name, "BQY%04d", n + 4000);
    } else {
      const el::AgentRow* row = nullptr;
      // From bit 1000 on, each agent owns a range shifted by its row's offset. If a row had offset
      // 1000 and range 0 to 99, bit 1005 would print as its prefix and 0005. The first fitting row
      // wins.
      for (const el::AgentRow& a : el::kAgentTable)
        if (n - a.offset >= a.low && n - a.offset <= a.high && row == nullptr) row = &a;
      if (row == nullptr) continue;  // numbers without a name are not listed
      std::snprintf(name, sizeof name, "%s%04d", row->prefix, n - row->offset);
    }
    names.Add(name);
  }
  names.End();
}

int CountBits(const unsigned char* vector, int bits) {
  int c = 0;
  for (int n = 0; n < bits; ++n) c += HasBit(vector, n) ? 1 : 0;
  return c;
}

// The text is built in the caller's buffer, which must live until the message has been written.
const char* Count(OutputStream* stream, char* buffer, int count) {
  return outFmtNumber(stream, buffer, static_cast<uint32_t>(count), 6, 0);
}

// The receiver of QUERY ENABLED (token 2, upper-cased into `receiver`, of
// kMaxList + 1 bytes): its number, or -1 after message 1810.
int TokenReceiver(admCmdDesc* cmd, char* receiver) {
  // Without a third token the buffer is left as it is, so callers pass it zeroed. It also serves
  // as the receiver name in their later messages.
  if (cmd->tokenCount > 2) std::snprintf(receiver, kMaxList + 1, "%s", cmd->tokens[2]);
  StrUpper(receiver);
  int r = FindReceiver(receiver);
  if (r < 0) outRptf(cmd->outputStream, 1810, cmd->commandName, receiver);
  return r;
}

int QueryServer(admCmdDesc* cmd) {
  char receiver[kMaxList + 1] = {};
  int r = TokenReceiver(cmd, receiver);
  EVENTLOGV* v = State();
  if (r < 0) return RC_SYNTAX;
  if (v == nullptr) return RC_NOTAVAILABLE;
  unsigned char vector[EL_SERVER_VECTOR_SIZE];
  // Only the copy is made under the mutex. Counting and printing then work on one consistent
  // state, and a slow output stream does not hold up event logging.
  pkAcquireMutex(&v->mutex);
  std::memcpy(vector, v->serverVectors[r], sizeof vector);
  pkReleaseMutex(&v->mutex);
  OutputStream* stream = cmd->outputStream;
  if (stream == nullptr) return 0;
  int c = CountBits(vector, 10000);
  char number[8];
  if (c == 10000) {
    outRptf(stream, 1838, receiver);
  } else if (c == 0) {
    outRptf(stream, 1839, receiver);
  } else if (c > 5000) {
    outRptf(stream, 1837, Count(stream, number, c), receiver);
    outRptf(stream, 1841);
    PrintEventList(stream, vector, 10000, false, false);
  } else {
    outRptf(stream, 1840);
    PrintEventList(stream, vector, 10000, true, false);
  }
  return 0;
}

int QueryClient(admCmdDesc* cmd, char* node) {
  char receiver[kMaxList + 1] = {};
  int r = TokenReceiver(cmd, receiver);
  if (r < 0) return RC_SYNTAX;
  unsigned char vectors[RECEIVER_COUNT][EL_CLIENT_VECTOR_SIZE];
  // The client vectors are built on the stack for the node and not read from shared state, so no
  // lock is needed afterwards. The builder fills every slot; only the receiver's is used.
  if (admElBuildClientVectors(node, &vectors[0][0]) != 0) return RC_NOTAVAILABLE;
  OutputStream* stream = cmd->outputStream;
  if (stream == nullptr) return 0;
  const unsigned char* vector = vectors[r];
  // The count covers the whole 2500-bit vector, while the lists below stop at bit 2450.
  int c = CountBits(vector, 2500);
  char number[8];
  if (c == 2500) {
    outRptf(stream, 1833, node, receiver);
  } else if (c == 0) {
    outRptf(stream, 1834, node, receiver);
  } else if (c > 1250) {
    outRptf(stream, 1832, Count(stream, number, c), node, receiver);
    outRptf(stream, 1836);
    PrintEventList(stream, vector, 2450, false, true);
  } else {
    outRptf(stream, 1835);
    PrintEventList(stream, vector, 2450, true, true);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// QUERY EVENTRULES
// ---------------------------------------------------------------------------

enum RulesKind { LOCAL_RULES, CLIENT_RULES, SOURCE_RULES };

// Scans the whole table once per receiver pattern, or once when no receiver was given, in a single
// transaction. A rule matching two of the patterns is therefore shown twice. `target` must be
// given for the client and source kinds.
int QueryRules(admCmdDesc* cmd, const List& receivers, RulesKind kind, const char* target) {
  const RuleLayout& layout = kind == CLIENT_RULES ? kClientLayout : kServerLayout;
  tmTxnDesc* transaction = nullptr;
  TableHandle* handle = nullptr;
  int rc = OpenLocked(layout.table, layout.lock, kSharedLock, &transaction, &handle);
  if (rc != 0) {
    if (rc == RC_ERROR) outRptf(cmd->outputStream, 2032, cmd->commandName);
    return rc;
  }
  char targetPattern[kMaxList + 1] = {};
  int targetLength = target != nullptr ? Pattern(target, targetPattern, sizeof targetPattern) : 0;
  OutputStream* stream = cmd->outputStream;
  int printed = 0;
  int passes = receivers.count > 0 ? receivers.count : 1;
  for (int p = 0; p < passes; ++p) {
    char receiverPattern[kMaxList + 1] = {};
    int receiverLength = 0;
    if (receivers.count > 0) receiverLength = Pattern(receivers.items[p], receiverPattern, sizeof receiverPattern);
    rc = ScanRules(transaction, handle, layout, [&](RuleRow& rule) {
      // The receiver comes from the command as a pattern and is matched against the stored name,
      // so wildcards in the query work here.
      if (receivers.count > 0 && !Matches(rule.receiver, receiverPattern, receiverLength)) return 0;
      bool local = std::strcmp(rule.who, kLocalServer) == 0;
      if (kind == LOCAL_RULES && !local) return 0;
      // Local rules never show up in a query for a node or another server. A rule stored for "*"
      // is shown for each target, while other stored names must match the target taken as a
      // pattern.
      if (kind != LOCAL_RULES &&
          (local || (std::strcmp(rule.who, "*") != 0 && !Matches(rule.who, targetPattern, targetLength))))
        return 0;
      if (rule.flag != 0 && rule.flag != kEnable) {
        outRptf(stream, 2032, cmd->commandName);
        OUT_DIAG("Invalid event log operation %d.~", rule.flag);
        // The table is closed only if it was begun. This and the abort must happen here, because
        // ScanRules returns a callback's code without cleaning up.
        if (printed > 0) outEndTable(stream);
        tmAbort(transaction);
        return static_cast<int>(RC_ERROR);
      }
      // The table header is put off until the first matching rule, so that a query without results
      // gives just message 2034. The count carries over to later passes, which add to the same
      // table.
      if (printed++ == 0) {
        outBeginTable(stream, 2);
        outTabColumn(stream, 20, 0, 23052);
        outTabColumn(stream, 58, 0, kind == CLIENT_RULES ? 23081 : 23080);
      }
      const unsigned char* d = rule.date;
      // The first date byte counts years from 1900: 124 stands for 2024. Month, day, hour, minute
      // and second follow as plain numbers.
      outTabDateTime(stream, 0, d[0] + 1900, d[1], d[2], d[3], d[4], d[5]);
      char text[kMaxList + 128];
      const char* verb = rule.flag == kEnable ? "ENABLE EVENTS" : "DISABLE EVENTS";
      int n = kind == LOCAL_RULES ? std::snprintf(text, sizeof text, "%s %s %s", verb, rule.receiver, rule.event)
              : std::snprintf(text, sizeof text, "%s %s %s %s=%s", verb, rule.receiver, rule.event,
                              kind == CLIENT_RULES ? "NODENAMES" : "SERVERNAMES", rule.who);
      // snprintf returns the length the full text would have had, which can exceed the buffer when
      // the target name is near 1500 characters. The length is therefore held to the bytes
      // actually written.
      outTabString(stream, 1, text, n < static_cast<int>(sizeof text) ? n : static_cast<int>(sizeof text) - 1);
      return 0;
    });
    // The transaction is already aborted on this path, by ScanRules or by the callback.
    if (rc != 0) return rc;
  }
  if (printed == 0) {
    outRptf(stream, 2034, cmd->commandName);
    tmAbort(transaction);
    return RC_NOTFOUND;
  }
  outEndTable(stream);
  tmEnd(transaction);
  return 0;
}

// ---------------------------------------------------------------------------
// Vectors for events from another server
// ---------------------------------------------------------------------------

// Applies `bits` to slot `r` (all slots for -1) of one family's 12 vectors
// of `size` bytes: ENABLE ORs them in, DISABLE clears them; slot 11 is then
// the union of the others.
void ApplyRule(unsigned char* vectors, int size, int r, const unsigned char* bits, bool enable) {
  for (int slot = 0; slot < RECEIVER_COUNT; ++slot) {
    // A number from 0 up limits the change to one slot; -1 lets it reach them all. A change made
    // directly to slot 11 is replaced by the union below.
    if (r >= 0 && slot != r) continue;
    unsigned char* v = vectors + slot * size;
    for (int i = 0; i < size; ++i) v[i] = enable ? (v[i] | bits[i]) : (v[i] & ~bits[i]);
  }
  unsigned char* any = vectors + EL_ANY_RECEIVER * size;
  // Rebuilt from zero after each rule, so that a DISABLE clears an event here once no other slot
  // has it, yet keeps it while one still does.
  std::memset(any, 0, size);
  for (int slot = 0; slot < EL_ANY_RECEIVER; ++slot)
    for (int i = 0; i < size; ++i) any[i] |= vectors[slot * size + i];
}

// Treats a server's client and server events as one range of 12500 bits: 0 to 2499 are client
// events and 2500 to 12499 server events. Counting, the choice of the shorter list and the
// printing all follow that range.
int QuerySourceServer(admCmdDesc* cmd, char* server) {
  char receiver[kMaxList + 1] = {};
  int r = TokenReceiver(cmd, receiver);
  if (r < 0) return RC_SYNTAX;
  constexpr int kClientPart = RECEIVER_COUNT * EL_CLIENT_VECTOR_SIZE;
  // The block has the layout admElBuildServerVectors fills: the client vectors of all receivers
  // first, then the server vectors. The offsets below must follow it.
  auto* vectors = static_cast<unsigned char*>(PK_ALLOC(kClientPart + RECEIVER_COUNT * EL_SERVER_VECTOR_SIZE));
  if (vectors == nullptr) return RC_NOMEMORY;
  int rc = admElBuildServerVectors(server, vectors);
  OutputStream* stream = cmd->outputStream;
  if (rc != 0 || stream == nullptr) {
    PK_FREE(vectors);
    return rc != 0 ? RC_NOTAVAILABLE : 0;
  }
  const unsigned char* clientVector = vectors + r * EL_CLIENT_VECTOR_SIZE;
  const unsigned char* serverVector = vectors + kClientPart + r * EL_SERVER_VECTOR_SIZE;
  int c = CountBits(clientVector, 2500) + CountBits(serverVector, 10000);
  char number[8];
  if (c == 12500) {
    outRptf(stream, 1846, server, receiver);
  } else if (c == 0) {
    outRptf(stream, 1847, server, receiver);
  } else {
    // Up to half of the 12500, the enabled events are listed; from 6251 on, the disabled ones.
    bool set = c <= 6250;
    if (set) {
      outRptf(stream, 1848);
    } else {
      outRptf(stream, 1845, Count(stream, number, c), server, receiver);
      outRptf(stream, 1849);
    }
    // One list: the client events as BQY names, then the server events.
    NameList names{stream};
    for (int n = 0; n < 12500; ++n) {
      bool bit = n < 2500 ? HasBit(clientVector, n) : HasBit(serverVector, n - 2500);
      if (bit != set) continue;
      char name[16];
      // Bit 0 prints as BQY4000 and bit 2500 as BQX0000, the first of the server part.
      std::snprintf(name, sizeof name, n < 2500 ? "BQY%04d" : "BQX%04d", n < 2500 ? n + 4000 : n - 2500);
      names.Add(name);
    }
    names.End();
  }
  PK_FREE(vectors);
  return 0;
}

// ---------------------------------------------------------------------------
// Shared checks of the handlers
// ---------------------------------------------------------------------------

int CheckSystem(admCmdDesc* cmd) { return adm::AuthorityResult(cmd, admAuthSystem(cmd)); }

// A list keyword's value: present, not empty, at most 1500 characters.
bool ListValue(const char* value) {
  // The limit equals kMaxList, so an accepted value fits the callers' buffers of kMaxList + 1
  // bytes without being cut.
  return value != nullptr && value[0] != '\0' && std::strlen(value) <= static_cast<size_t>(kMaxList);
}

// The node and server keywords (`nodeKey`, `serverKey`, at least four
// characters) with values of 1 to 1500 characters, upper-cased into `node`
// and `server` (kMaxList + 1 bytes each, empty when not given): 0, or
// RC_SYNTAX after 2020 or 2490.
int TargetKeywords(admCmdDesc* cmd, const char* nodeKey, const char* serverKey, char* node, char* server) {
  // Keywords follow the positional tokens, with their values at the same index in cmd->values. A
  // keyword given twice keeps the last value.
  for (int k = cmd->firstKeyword; k < cmd->tokenCount; ++k) {
    const char* value = cmd->values[k];
    bool isNode = adm::AbbrevNoCase(cmd->tokens[k], nodeKey, 4);
    bool isServer = !isNode && adm::AbbrevNoCase(cmd->tokens[k], serverKey, 4);
    if (!isNode && !isServer) return adm::InvalidArgument(cmd, cmd->tokens[k]);
    // A null value is reported by the keyword's name, since there is no text to show; an empty or
    // overlong one is reported as it was typed.
    if (!ListValue(value)) return adm::InvalidArgument(cmd, value != nullptr ? value : cmd->tokens[k]);
    std::snprintf(isNode ? node : server, kMaxList + 1, "%s", value);
    StrUpper(isNode ? node : server);
  }
  if (node[0] != '\0' && server[0] != '\0') {
    outRptf(cmd->outputStream, 2490, cmd->commandName);
    return RC_SYNTAX;
  }
  return 0;
}

// Whether a server definition has exactly this name: 0 and *known, or the
// match's failure.
int ServerDefined(tmTxnDesc* transaction, const char* name, bool* known) {
  *known = false;
  if (transaction == nullptr) return RC_NOTAVAILABLE;
  slist list = nullptr;
  int rc = admMatchServers(transaction, name, &list);
  // admMatchServers reads the name as a pattern, so a match alone is not enough: "SRV*" may return
  // SRV1 but becomes known only if a definition is literally named "SRV*".
  for (int k = 0; rc == 0 && list != nullptr && list[k] != nullptr; ++k) *known |= std::strcmp(list[k], name) == 0;
  if (list != nullptr) PK_FREE(list);
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Builders, BEGIN and END, start-up
// ---------------------------------------------------------------------------

int admElBuildClientVectors(char* nodeName, unsigned char* clientPart) {
  if (nodeName == nullptr || clientPart == nullptr) return RC_NOTAVAILABLE;
  // Upper-cases the caller's buffer in place, so it must be writable. The const overload exists to
  // hand over a copy.
  StrUpper(nodeName);
  EVENTLOGV* v = State();
  for (int slot = 0; slot < RECEIVER_COUNT; ++slot) {
    // Slots up to RECEIVER_ADMIN start with nothing enabled. The later ones are filled with their
    // default byte: 0xFF would enable every event of the slot, 0 none.
    unsigned char fill = slot <= RECEIVER_ADMIN ? 0 : el::ReceiverDefault(slot);
    std::memset(clientPart + slot * EL_CLIENT_VECTOR_SIZE, fill, EL_CLIENT_VECTOR_SIZE);
  }
  if (v != nullptr) {
    unsigned char* nt = clientPart + RECEIVER_NTEVENTLOG * EL_CLIENT_VECTOR_SIZE;
    pkAcquireMutex(&v->mutex);
    // The NT event log receiver also gets the members of classes 2 and 3. The class vectors are
    // shared, so they are read under the mutex.
    for (int i = 0; i < EL_CLIENT_VECTOR_SIZE; ++i) nt[i] |= v->clientClass[2][i] | v->clientClass[3][i];
    pkReleaseMutex(&v->mutex);
  }
  return 0;
}

int admElBuildServerVectors(char* serverName, unsigned char* vectors) {
  if (serverName == nullptr || vectors == nullptr) return RC_NOTAVAILABLE;
  StrUpper(serverName);
  EVENTLOGV* v = State();
  if (v == nullptr) return RC_NOTAVAILABLE;
  unsigned char* clientPart = vectors;
  unsigned char* serverPart = vectors + RECEIVER_COUNT * EL_CLIENT_VECTOR_SIZE;
  // Fills the client half first; the server half then gets the same treatment from its own
  // defaults and classes. Both must be complete before rules are applied, because rules modify
  // these starting values.
  admElBuildClientVectors(serverName, clientPart);
  for (int slot = 0; slot < RECEIVER_COUNT; ++slot)
    std::memset(serverPart + slot * EL_SERVER_VECTOR_SIZE, slot <= RECEIVER_ADMIN ? 0 : el::ReceiverDefault(slot),
                EL_SERVER_VECTOR_SIZE);
  unsigned char* nt = serverPart + RECEIVER_NTEVENTLOG * EL_SERVER_VECTOR_SIZE;
  pkAcquireMutex(&v->mutex);
  for (int i = 0; i < EL_SERVER_VECTOR_SIZE; ++i) nt[i] |= v->serverClass[2][i] | v->serverClass[3][i];
  pkReleaseMutex(&v->mutex);

  tmTxnDesc* transaction = nullptr;
  TableHandle* handle = nullptr;
  // Opened after the mutex was released, so no thread waits for a table lock while holding it.
  if (OpenLocked(kServerRules, kServerEventsLock, kSharedLock, &transaction, &handle) != 0) return RC_NOTAVAILABLE;
  unsigned char serverBits[EL_SERVER_VECTOR_SIZE], clientBits[EL_CLIENT_VECTOR_SIZE];
  // Rules are applied oldest first, so a later one overrides an earlier one: ENABLE of ALL
  // followed by DISABLE of BQX0042 leaves everything but that event enabled.
  int rc = ScanRules(transaction, handle, kServerLayout, [&](RuleRow& rule) {
    char pattern[kMaxList + 1];
    int n = Pattern(rule.who, pattern, sizeof pattern);
    // Here the stored name is the pattern and the server's name the value, so a rule for "SRV*"
    // applies to SRV1. A local rule applies only if its marker matches the name.
    if (!Matches(serverName, pattern, n)) return 0;
    bool all = std::strcmp(rule.receiver, "ALL") == 0;
    int r = all ? -1 : FindReceiver(rule.receiver);
    if (!all && r < 0) return 0;  // not in the table, or ADMIN
    bool enable = rule.flag == kEnable;
    // Both vectors are cleared for each rule, or the events of earlier rules would be applied
    // again.
    std::memset(serverBits, 0, sizeof serverBits);
    std::memset(clientBits, 0, sizeof clientBits);
    pkAcquireMutex(&v->mutex);
    // An event may belong to either family or, like a class, possibly to both. Each is resolved
    // separately and changes only its own half.
    bool serverEvent = ResolveEvent(rule.event, serverBits, 0) == 0;
    bool clientEvent = ResolveEvent(rule.event, clientBits, 1) == 0;
    pkReleaseMutex(&v->mutex);
    if (serverEvent) ApplyRule(serverPart, EL_SERVER_VECTOR_SIZE, r, serverBits, enable);
    if (clientEvent) ApplyRule(clientPart, EL_CLIENT_VECTOR_SIZE, r, clientBits, enable);
    return 0;
  });
  // ScanRules has aborted the transaction by now; the partly changed vectors must not be used.
  if (rc != 0) return RC_NOTAVAILABLE;
  tmEnd(transaction);
  return 0;
}

// The forms the session layer calls, with names it keeps: the builders above
// on a copy. A test of the session layer may answer the server vectors in
// their place (AdmIdentityVector.buildServerVectors).
int admElBuildClientVectors(const char* nodeName, unsigned char* vectors) {
  if (nodeName == nullptr || vectors == nullptr) return RC_NOTAVAILABLE;
  char name[kMaxList + 1];
  std::snprintf(name, sizeof name, "%s", nodeName);
  return admElBuildClientVectors(name, vectors);
}

int admElBuildServerVectors(const char* serverName, unsigned char* vectors) {
  if (serverName == nullptr || vectors == nullptr) return RC_NOTAVAILABLE;
  // The override is asked before the name is copied, and its result is returned as it is.
  AdmIdentityVector answerer = admGetIdentityVector();
  if (answerer.buildServerVectors != nullptr) return answerer.buildServerVectors(serverName, vectors);
  char name[kMaxList + 1];
  std::snprintf(name, sizeof name, "%s", serverName);
  return admElBuildServerVectors(name, vectors);
}

namespace {

// BEGIN (`end` false) or END of the receivers of token 2, one by one until
// "ALL": an unknown name gives 1810 (END stops there with 3), END stops at
// the first refusal. *all is set for an empty list or one reaching "ALL".
int EachReceiver(admCmdDesc* cmd, bool end, int console, bool* all) {
  List list;
  // Without a third token the list stays empty, which the next line takes to mean "ALL".
  if (cmd->tokenCount > 2) Split(cmd->tokens[2], &list);
  *all = list.count == 0;
  for (int k = 0; k < list.count; ++k) {
    if (std::strcmp(list.items[k], "ALL") == 0) {
      *all = true;
      // Receivers named before "ALL" have already been handled one by one; the caller then goes on
      // to handle the full set.
      return 0;
    }
    int r = FindReceiver(list.items[k]);
    if (r < 0) {
      outRptf(cmd->outputStream, 1810, cmd->commandName, list.items[k]);
      if (end) return RC_SYNTAX;
      continue;
    }
    // BEGIN goes on whatever a receiver answers, so one that cannot start does not keep the others
    // from starting. END returns the first non-zero code and leaves the rest of the list
    // untouched.
    if (!end)
      elBeginReceiver(r, 0, cmd->outputStream, console);
    else if (int rc = elEndReceiver(r, cmd->outputStream, console); rc != 0)
      return rc;
  }
  return 0;
}

}  // namespace

int AdmElBegin(admCmdDesc* cmd) {
  int console = Console(cmd) ? 1 : 0;
  bool all = false;
  EachReceiver(cmd, false, console, &all);
  if (all) {
    // Two ranges are begun rather than one, leaving out what is numbered between them; they depend
    // on the order of the receiver numbers. The second argument is 1 here and 0 for a receiver
    // named singly.
    for (int r = RECEIVER_FILE; r <= RECEIVER_FILETEXT; ++r) elBeginReceiver(r, 1, cmd->outputStream, console);
    for (int r = RECEIVER_CONSOLE; r <= RECEIVER_ACTLOG; ++r) elBeginReceiver(r, 1, cmd->outputStream, console);
  }
  return 0;
}

int AdmElEnd(admCmdDesc* cmd) {
  int console = Console(cmd) ? 1 : 0;
  bool all = false;
  int rc = EachReceiver(cmd, true, console, &all);
  // A refusal on a named receiver returns before elEndAll, even if "ALL" stands later in the list.
  if (rc != 0 || !all) return rc;
  return elEndAll(cmd->outputStream, console);
}

int AdmElInitExisting(int startType) {
  // The shared event-logging state must exist before the receivers are cleared, and most functions
  // here return early when State() is null.
  if (InitEventlogVars() != 0) return -1;
  // The local vectors always start from the defaults: stored rules and
  // vectors are history, not state. The administration start-up then
  // starts the event server's receiver; the others start only through BEGIN
  // EVENTLOGGING.
  constexpr int kRunFile = 7;
  if (startType != kRunFile) elClearReceivers();
  return 0;
}

int AdmElEnableDisable(admCmdDesc* cmd, const char* receivers, const char* nodeNames, const char* serverNames,
                       const char* events, int flag) {
  EVENTLOGV* v = State();
  if (v == nullptr) return RC_NOTAVAILABLE;
  // From here on each path must reach LeaveBusy. An added early return would leave the flag set,
  // and each later ENABLE or DISABLE would wait for good.
  EnterBusy(v);
  // Three lists with their text and item arrays are large, so they come from the heap rather than
  // the stack.
  auto* lists = static_cast<List*>(PK_ALLOC(sizeof(List) * 3));
  int rc = RC_NOMEMORY;
  if (lists == nullptr) {
    outMsgf(1809);
  } else {
    // PK_ALLOC gives raw memory, so the lists are constructed in place to get their zero initial
    // values. They own nothing, so freeing the block without destructors is enough.
    for (int i = 0; i < 3; ++i) new (&lists[i]) List();
    Split(receivers, &lists[0]);
    Split(events, &lists[1]);
    // Node names win if both are given; the command handlers have refused that combination before.
    // With neither, the local server is meant.
    if (nodeNames != nullptr || serverNames != nullptr) {
      Split(nodeNames != nullptr ? nodeNames : serverNames, &lists[2]);
      rc = EnableDisableRemote(cmd, lists[2], nodeNames != nullptr, lists[0], lists[1], flag);
    } else {
      rc = EnableDisableLocal(cmd, lists[0], lists[1], flag);
    }
    PK_FREE(lists);
  }
  LeaveBusy(v);
  return rc;
}

// ---------------------------------------------------------------------------
// Handlers
// ---------------------------------------------------------------------------

int AdmBeginEventLogging(admCmdDesc* cmd) {
  if (int rc = CheckSystem(cmd); rc != RC_OK) return rc;
  // The positional count includes the two command words, so tokens[2] is the receiver list and a
  // fourth positional token is one too many.
  if (cmd->positionalCount > 3) return adm::ExtraArgument(cmd, cmd->tokens[3]);
  // The result is not passed on; the receivers report to the command's output stream, and the
  // command itself succeeds once authority and syntax are accepted.
  AdmElBegin(cmd);
  return 0;
}

int AdmEndEventLogging(admCmdDesc* cmd) {
  if (int rc = CheckSystem(cmd); rc != RC_OK) return rc;
  if (cmd->positionalCount > 3) return adm::ExtraArgument(cmd, cmd->tokens[3]);
  AdmElEnd(cmd);
  return 0;
}

namespace {

int EnableOrDisable(admCmdDesc* cmd, int flag) {
  if (int rc = CheckSystem(cmd); rc != RC_OK) return rc;
  // Exactly four positional tokens are needed: two command words, the receivers and the events.
  // With at most one keyword after them, tokenCount cannot exceed five.
  if (cmd->positionalCount <= 3) return adm::MissingArgument(cmd);
  if (cmd->positionalCount >= 5) return adm::ExtraArgument(cmd, cmd->tokens[4]);
  if (cmd->tokenCount >= 6) return adm::ExtraArgument(cmd, cmd->tokens[5]);
  char nodes[kMaxList + 1] = {}, servers[kMaxList + 1] = {};
  if (int rc = TargetKeywords(cmd, "NODENAMES", "SERVERNAMES", nodes, servers); rc != 0) return rc;
  // TargetKeywords leaves a buffer empty when its keyword was not given, and that is turned into a
  // null pointer for AdmElEnableDisable.
  bool haveNodes = nodes[0] != '\0', haveServers = servers[0] != '\0';
  // The return code is dropped. Problems reach the user as messages, and a failed rule marks
  // cmd->rollback in UpdateRules.
  AdmElEnableDisable(cmd, cmd->tokens[2], haveNodes ? nodes : nullptr, haveServers ? servers : nullptr,
                     cmd->tokens[3], flag);
  return 0;
}

}  // namespace

int AdmEnableEvents(admCmdDesc* cmd) { return EnableOrDisable(cmd, kEnable); }
int AdmDisableEvents(admCmdDesc* cmd) { return EnableOrDisable(cmd, 0); }

// Chooses between three sources: another server's vectors built from its rules, the live vectors
// of this server, or vectors built for a node. The target is checked for existence first, so a
// mistyped name gives an error, not default vectors.
int AdmQueryEnabledEvents(admCmdDesc* cmd) {
  if (cmd->positionalCount <= 2) return adm::MissingArgument(cmd);
  if (cmd->positionalCount >= 4) return adm::ExtraArgument(cmd, cmd->tokens[3]);
  if (cmd->tokenCount >= 5) return adm::ExtraArgument(cmd, cmd->tokens[4]);
  char node[kMaxList + 1] = {}, server[kMaxList + 1] = {};
  if (int rc = TargetKeywords(cmd, "NODENAME", "SERVERNAME", node, server); rc != 0) return rc;
  bool haveNode = node[0] != '\0', haveServer = server[0] != '\0';
  if (haveServer) {
    bool known = false;
    // A failed lookup leaves `known` false and so ends in the same message 1663 as an undefined
    // server.
    ServerDefined(cmd->transaction, server, &known);
    if (!known) {
      outRptf(cmd->outputStream, 1663, cmd->commandName, server);
      return RC_SYNTAX;
    }
    return QuerySourceServer(cmd, server);
  }
  if (!haveNode) return QueryServer(cmd);
  int32_t id = 0;
  int rc = admGetNodeId(node, &id);
  if (rc != 0) {
    outRptf(cmd->outputStream, rc == ADM_NODE_NOT_REGISTERED ? 2146 : 2032, cmd->commandName, node);
    return rc == ADM_NODE_NOT_REGISTERED ? RC_SYNTAX : RC_ERROR;
  }
  return QueryClient(cmd, node);
}

int AdmQueryEventRules(admCmdDesc* cmd) {
  if (cmd->positionalCount >= 4) return adm::ExtraArgument(cmd, cmd->tokens[3]);
  if (cmd->tokenCount >= 5) return adm::ExtraArgument(cmd, cmd->tokens[4]);
  List receivers;
  if (cmd->positionalCount == 3) {
    // Checked before splitting, so that an overlong list is refused instead of being cut.
    if (std::strlen(cmd->tokens[2]) > static_cast<size_t>(kMaxList)) {
      outRptf(cmd->outputStream, 1810, cmd->commandName, cmd->tokens[2]);
      return RC_SYNTAX;
    }
    Split(cmd->tokens[2], &receivers);
  }
  char node[kMaxList + 1] = {}, server[kMaxList + 1] = {};
  for (int k = cmd->firstKeyword; k < cmd->tokenCount; ++k) {
    const char* value = cmd->values[k];
    bool isNode = adm::AbbrevNoCase(cmd->tokens[k], "NODENAME", 4);
    bool isServer = !isNode && adm::AbbrevNoCase(cmd->tokens[k], "SERVERNAME", 4);
    if (!isNode && !isServer) return adm::InvalidArgument(cmd, cmd->tokens[k]);
    if (value == nullptr) return adm::InvalidArgument(cmd, cmd->tokens[k]);
    // A single name is expected here, hence the limit of 64 characters rather than the 1500 of a
    // list. The keywords are read in this loop because TargetKeywords applies the longer limit and
    // other messages.
    if (value[0] == '\0' || std::strlen(value) > 64) {
      outRptf(cmd->outputStream, isNode ? 2143 : 1657, cmd->commandName, value);
      return RC_SYNTAX;
    }
    std::snprintf(isNode ? node : server, kMaxList + 1, "%s", value);
    StrUpper(isNode ? node : server);
  }
  // The node is tested first, so it decides when both keywords are present. Without either, the
  // rules of the local server are listed.
  if (node[0] != '\0') return QueryRules(cmd, receivers, CLIENT_RULES, node);
  if (server[0] != '\0') return QueryRules(cmd, receivers, SOURCE_RULES, server);
  return QueryRules(cmd, receivers, LOCAL_RULES, nullptr);
}

// ---------------------------------------------------------------------------
// DEFINE, DELETE and QUERY EVENTSERVER
// ---------------------------------------------------------------------------

namespace {

constexpr const char* kAttributes = "Administrative.Attributes";
constexpr int kAttributeColumns = 24;
// Index of the event server's name in the attributes row. An empty column, one whose type is not
// string, means that no event server is defined.
constexpr int kEventServerColumn = 15;
constexpr int kMaxServerName = 64;

// Opens the attributes table in `transaction` and fetches the ADGAKEY row
// into `row` (its text in `buffer`): 0; else the command's code after its
// messages (the caller aborts what it began).
int FetchAttributes(admCmdDesc* cmd, tmTxnDesc* transaction, TableHandle** handle, ColumnVector* row,
                    char* buffer, int size) {
  int rc = tbOpen(transaction, kAttributes, handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kAttributes);
    outRptf(cmd->outputStream, 2032, cmd->commandName);
    return RC_ERROR;
  }
  for (int c = 0; c < kAttributeColumns; ++c) row[c] = ColumnVector{};
  // The key goes into column 0 before the fetch. The fetched text lies in `buffer`, so the buffer
  // must live as long as the row is read.
  row[0] = Text("ADGAKEY");
  rc = tbFetch(*handle, row, buffer, size);
  if (rc != TB_OK) {
    OUT_DIAG("Error %d fetch from table %s.~", rc, kAttributes);
    return -1;
  }
  return 0;
}

void UpdateFailed(int rc) {
  if (rc == 4)
    OUT_DIAG("Insufficient db space to update table %s.~", kAttributes);
  else if (rc == 5)
    OUT_DIAG("Insufficient log space to update table %s.~", kAttributes);
  else
    OUT_DIAG("Error %d updating table %s.~", rc, kAttributes);
}

// Sets (name) or clears (null) the event server's column in a transaction
// of its own: 0; 1 when the clear found nothing to do (1672, or 1715 while
// the EVENTSERVER receiver is active); 14 begin, 4 open, -1 fetch or update
// failures.
int StoreEventServer(admCmdDesc* cmd, const char* name) {
  tmTxnDesc* transaction = nullptr;
  if (tmBegin(&transaction) != TM_OK) {
    OUT_DIAG("Error beginning ADM transaction.~");
    return RC_NOTAVAILABLE;
  }
  TableHandle* handle = nullptr;
  ColumnVector row[kAttributeColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = FetchAttributes(cmd, transaction, &handle, row, buffer, sizeof buffer);
  if (rc != 0) {
    tmAbort(transaction);
    return rc;
  }
  // The checks concern clearing alone. An undefined event server is tested first, so 1672 takes
  // precedence over 1715 for an active receiver.
  if (name == nullptr) {
    int refusal = row[kEventServerColumn].type != TB_COL_STRING         ? 1672
                  : elReceiverActive(RECEIVER_EVENTSERVER) != 0 ? 1715
                                                                : 0;
    if (refusal != 0) {
      outRptf(cmd->outputStream, refusal);
      tmAbort(transaction);
      // Code 1 means that the refusal has been reported and nothing changed; AdmDeleteEventServer
      // turns it into success.
      return 1;
    }
  }
  // Only this column is named in the update. A cleared column is an empty ColumnVector, the same
  // form that the tests for "not defined" look for.
  row[kEventServerColumn] = name != nullptr ? Text(name) : ColumnVector{};
  rc = tbUpdate(handle, row, kEventServerColumn);
  if (rc != TB_OK) {
    tmAbort(transaction);
    cmd->rollback = 1;
    UpdateFailed(rc);
    return -1;
  }
  if (tmEnd(transaction) != TM_OK) return -1;
  return 0;
}

// Keeps the name in memory in step with the table, because QUERY EVENTSERVER reads only the memory
// copy. Call it after the table change has been committed; an empty string means none is defined.
void SetEventServerName(const char* name) {
  admVars* vars = admGetVars();
  if (vars == nullptr) return;
  pkAcquireMutex(&vars->mutex);
  std::snprintf(vars->eventServerName, sizeof vars->eventServerName, "%s", name);
  pkReleaseMutex(&vars->mutex);
}

}  // namespace

int AdmDefineEventServer(admCmdDesc* cmd) {
  if (int rc = CheckSystem(cmd); rc != RC_OK) return rc;
  if (cmd->positionalCount <= 2) return adm::MissingArgument(cmd);
  if (cmd->positionalCount >= 4 || cmd->tokenCount >= 4) return adm::ExtraArgument(cmd, cmd->tokens[3]);
  char name[kMaxList + 1];
  std::snprintf(name, sizeof name, "%s", cmd->tokens[2]);
  StrUpper(name);
  if (cmd->transaction == nullptr) return RC_NOTAVAILABLE;
  TableHandle* handle = nullptr;
  ColumnVector row[kAttributeColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = FetchAttributes(cmd, cmd->transaction, &handle, row, buffer, sizeof buffer);
  if (rc != 0) {
    cmd->rollback = 1;
    return rc;
  }
  // An existing definition is shown with message 1670 and kept, and the command ends with 0. To
  // change the event server it must be deleted first.
  if (row[kEventServerColumn].type == TB_COL_STRING) {
    char defined[kMaxServerName + 1];
    ColumnText(row[kEventServerColumn], defined, sizeof defined);
    outRptf(cmd->outputStream, 1670, defined);
    return 0;
  }
  // The name was read into a larger buffer so that an overlong one is refused here with its text,
  // and not cut to 64 characters and accepted.
  if (std::strlen(name) > static_cast<size_t>(kMaxServerName)) {
    outRptf(cmd->outputStream, 1657, cmd->commandName, name);
    return RC_SYNTAX;
  }
  // A server definition of exactly that name (wildcards are ordinary here).
  bool known = false;
  if (ServerDefined(cmd->transaction, name, &known) != 0) return RC_NOTAVAILABLE;
  if (!known) {
    outRptf(cmd->outputStream, 1663, cmd->commandName, name);
    return 26;
  }
  rc = StoreEventServer(cmd, name);
  if (rc != 0) return rc;
  // Reached only after StoreEventServer has committed, so a failed store leaves the old name in
  // memory.
  SetEventServerName(name);
  outRptf(cmd->outputStream, 1669, name);
  return 0;
}

int AdmDeleteEventServer(admCmdDesc* cmd) {
  if (int rc = CheckSystem(cmd); rc != RC_OK) return rc;
  if (cmd->positionalCount >= 3 || cmd->tokenCount >= 3) return adm::ExtraArgument(cmd, cmd->tokens[2]);
  int rc = StoreEventServer(cmd, nullptr);
  // A refusal has already had its message, so it ends the command without an error and without
  // clearing the name in memory.
  if (rc != 0) return rc == 1 ? 0 : rc;
  SetEventServerName("");
  outRptf(cmd->outputStream, 1671);
  return 0;
}

int AdmQueryEventServer(admCmdDesc* cmd) {
  if (cmd->positionalCount >= 3 || cmd->tokenCount >= 3) return adm::ExtraArgument(cmd, cmd->tokens[2]);
  char name[kMaxServerName + 1] = {};
  admVars* vars = admGetVars();
  if (vars != nullptr) {
    // The name is copied under the mutex and printed after its release, so that output does not
    // hold up other users of the variables.
    pkAcquireMutex(&vars->mutex);
    std::snprintf(name, sizeof name, "%s", vars->eventServerName);
    pkReleaseMutex(&vars->mutex);
  }
  if (name[0] != '\0')
    outRptf(cmd->outputStream, 1669, name);
  else
    outRptf(cmd->outputStream, 1672);
  return 0;
}
