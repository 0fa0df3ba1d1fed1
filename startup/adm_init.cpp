// The administration component's initialisation (contract/admstart.h): the
// administration variables in anchor slot 14 (step 1), the load of the
// global attribute row ADGAKEY of "Administrative.Attributes" at server
// start (step 2), the creation of the administration tables with their first
// rows when a server is formatted, and the helpers of the attribute rows.
// The tables are reached through the table interface (table/tb.h). See
// startup/README.md ("Administration initialisation").
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "contract/adm.h"
#include "server/event_log.h"
#include "startup/adm_init_int.h"
#include "contract/admstart.h"
#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "table/tb.h"

std::atomic<int32_t> initComplete{0};

namespace {

constexpr const char* kAttributes = "Administrative.Attributes";
constexpr const char* kEventRules = "Server.Eventrules";
constexpr int kAttributeColumns = 24;
constexpr int kEventRuleColumns = 9;
constexpr int kEventRuleSource = 5;  // the source server of a server event rule
constexpr const char* kLocalSource = ".LOCAL";
constexpr const char* kConsoleAdmin = "SERVER_CONSOLE";
constexpr int kSummaryRetentionDays = 30;
constexpr int kWebAuthTimeoutDefault = 10;
constexpr int kPollMs = 500;

// The administration tables: all but the last are made by admInstall, in
// this order after the attribute table (which comes first).
const AdmTableColumns kTables[] = {
    {"Administrative.Attributes", 24, 1},
    {"Nodes", 48, 1},
    {"Administrators", 12, 1},
    {"Policy.Administrators", 6, 2},
    {"Storage.Administrators", 6, 2},
    {"Analyst.Administrators", 5, 1},
    {"System.Administrators", 5, 1},
    {"Operator.Administrators", 5, 1},
    {"Client.Administrators", 6, 2},
    {"Activity.Log", 19, 2},
    {"Activity.Summary", 22, 2},
    {"Triggers", 15, 1},
    {"Stored.Commands", 5, 2},
    {"Client.Optionset", 8, 1},
    {"Clientopt.Members", 9, 3},
    {"Client.Eventrules", 10, 2},
    {"Server.Eventrules", 9, 2},
    {"Server.Eventvectors", 2, 1},
    {"Server.Information", 8, 1},
    {"Server.Group", 7, 1},
    {"Server.Group.Assocation", 7, 2},
    {"Server.Connect", 28, 1},
    {"Server.Connect.Info", 27, 1},
    {"ADM.SSL.Keyring", 5, 1},
    {"Extended.Attrs", 8, 2},
};
constexpr int kTableCount = sizeof(kTables) / sizeof(kTables[0]);

// The order in which admInstall creates the tables after the attribute table.
const char* const kInstallOrder[] = {
    "Nodes", "Extended.Attrs", "Administrators", "Policy.Administrators", "Storage.Administrators",
    "Analyst.Administrators", "System.Administrators", "Operator.Administrators", "Client.Administrators",
    "Triggers", "Stored.Commands", "Activity.Log", "Activity.Summary", "Server.Eventvectors",
    "Server.Eventrules", "Client.Eventrules", "Client.Optionset", "Clientopt.Members", "Server.Information",
    "Server.Connect", "Server.Connect.Info", "Server.Group", "ADM.SSL.Keyring",
};

const AdmTableColumns* TableOf(const char* name) {
  for (const AdmTableColumns& t : kTables)
    if (std::strcmp(t.name, name) == 0) return &t;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Columns
// ---------------------------------------------------------------------------

ColumnVector Text(const void* bytes, size_t length) {
  ColumnVector c{};
  c.type = TB_COL_STRING;
  c.pointer = length > 0 ? const_cast<void*>(bytes) : nullptr;
  c.value = static_cast<uint32_t>(length);
  return c;
}
ColumnVector Text(const char* text) { return Text(text, std::strlen(text)); }

ColumnVector Int16(int value) {
  ColumnVector c{};
  c.type = TB_COL_INT16;
  c.value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(value)));
  return c;
}

ColumnVector Int32(int32_t value) {
  ColumnVector c{};
  c.type = TB_COL_INT32;
  c.value = static_cast<uint32_t>(value);
  return c;
}

bool IsNull(const ColumnVector& c) { return c.type == TB_COL_NULL; }

// A date column (six bytes as a string) into `date`; as long as the stored
// length, the rest zero.
void DateOf(const ColumnVector& c, PackedDate* date) {
  unsigned char bytes[PACKED_DATE_LENGTH] = {};
  if (c.type == TB_COL_STRING && c.pointer != nullptr)
    std::memcpy(bytes, c.pointer, c.value < PACKED_DATE_LENGTH ? c.value : PACKED_DATE_LENGTH);
  *date = DateFromBytes(bytes);
}

// A row of `columns` null columns with its key text in column 0.
void KeyRow(ColumnVector* row, int columns, const char* key) {
  for (int i = 0; i < columns; ++i) row[i] = ColumnVector{};
  row[0] = Text(key);
}

int OpenTable(tmTxnDesc* transaction, const char* name, TableHandle** handle) {
  int rc = tbOpen(transaction, name, handle);
  if (rc != TB_OK) OUT_DIAG("Error %d opening table %s.~", rc, name);
  return rc;
}

int InsertRow(TableHandle* handle, ColumnVector* row, const char* name) {
  int rc = tbInsert(handle, row);
  if (rc != TB_OK) OUT_DIAG("Error %d inserting in table %s.~", rc, name);
  return rc;
}

int CreateTable(tmTxnDesc* transaction, const char* name) {
  const AdmTableColumns* t = TableOf(name);
  int rc = t != nullptr ? tbCreate(transaction, name, t->columns, t->keyColumns, 0) : TB_BAD_NAME;
  if (rc != TB_OK) OUT_DIAG("Error %d creating table %s.~", rc, name);
  return rc;
}

// The stored commands' table is made by its own routine.
int InstallCommandTable(tmTxnDesc* transaction) { return CreateTable(transaction, "Stored.Commands"); }

// The first rows of the attribute table.
int InsertFirstRows(TableHandle* handle, PackedDate installDate) {
  unsigned char date[PACKED_DATE_LENGTH];
  DateToBytes(installDate, date);
  ColumnVector row[kAttributeColumns];

  KeyRow(row, kAttributeColumns, "ADGAKEY");
  row[3] = Text(date, PACKED_DATE_LENGTH);
  row[4] = Int16(1);   // authentication on
  row[5] = Int16(0);   // registration closed
  row[6] = Int16(90);  // password expiration
  row[7] = Int16(0);   // accounting off
  row[8] = Int16(1);   // activity-log retention
  row[9] = Text("SERVER1");
  row[10] = Int16(0);  // invalid password limit
  row[11] = Int16(0);  // minimum password length
  row[13] = Int16(kWebAuthTimeoutDefault);
  row[14] = Text("0000.0000.0000.0000");
  row[21] = Int16(0);  // cross-define
  row[22] = Int16(0);  // subfile
  row[23] = Int16(0);  // context messaging
  if (InsertRow(handle, row, kAttributes) != TB_OK) return -1;

  struct Mark {
    const char* key;
    int column;
    int32_t value;
  };
  const Mark marks[] = {{"HWMNODEIDKEY", 1, 1}, {"HWMADMINIDKEY", 2, 2}, {"HWMOPTSETIDKEY", 12, 2}, {"HWMSRVIDKEY", 19, 2}};
  for (const Mark& m : marks) {
    KeyRow(row, kAttributeColumns, m.key);
    row[m.column] = Int32(m.value);
    if (InsertRow(handle, row, kAttributes) != TB_OK) return -1;
  }

  KeyRow(row, kAttributeColumns, "DATE_CHECK");
  row[3] = Text(date, PACKED_DATE_LENGTH);
  return InsertRow(handle, row, kAttributes) == TB_OK ? 0 : -1;
}

// The console administrator's rows.
int InsertConsoleAdmin(tmTxnDesc* transaction, PackedDate installDate) {
  unsigned char date[PACKED_DATE_LENGTH];
  DateToBytes(installDate, date);
  TableHandle* admins = nullptr;
  TableHandle* system = nullptr;
  if (OpenTable(transaction, "Administrators", &admins) != TB_OK) return -1;
  if (OpenTable(transaction, "System.Administrators", &system) != TB_OK) return -1;
  ColumnVector row[12] = {};
  row[0] = Text(kConsoleAdmin);
  row[1] = Int32(1);
  row[3] = Text(date, PACKED_DATE_LENGTH);
  row[5] = Int16(0);
  row[6] = Text(date, PACKED_DATE_LENGTH);
  row[7] = Text(date, PACKED_DATE_LENGTH);
  if (InsertRow(admins, row, "Administrators") != TB_OK) return -1;
  ColumnVector authority[5] = {};
  authority[0] = Int32(1);
  authority[1] = Text(date, PACKED_DATE_LENGTH);
  authority[2] = Text(kConsoleAdmin);
  return InsertRow(system, authority, "System.Administrators") == TB_OK ? 0 : -1;
}

// Fetches the attribute row `key` into `row` (texts in `buffer`): the
// table code; a code other than 0 and 2 gives message 106.
int FetchAttributeRow(TableHandle* handle, const char* key, ColumnVector* row, char* buffer, int line) {
  KeyRow(row, kAttributeColumns, key);
  int rc = tbFetch(handle, row, buffer, TB_ROW_BUFFER_SIZE);
  if (rc != TB_OK && rc != TB_NOT_FOUND) outMsgf(106, __FILE__, line, rc, kAttributes);
  return rc;
}

int InsertAttributeRow(TableHandle* handle, ColumnVector* row, int line) {
  int rc = tbInsert(handle, row);
  if (rc != TB_OK) outMsgf(102, __FILE__, line, rc, kAttributes);
  return rc;
}

// Loads the ADGAKEY row into the record.
void LoadAttributes(admVars* vars, const ColumnVector* row) {
  DateOf(row[3], &vars->installDate);
  vars->authentication = static_cast<int16_t>(tbIntColumn(row[4], 0));
  vars->registration = static_cast<int16_t>(tbIntColumn(row[5], 0));
  vars->passExpiration = static_cast<int16_t>(tbIntColumn(row[6], 0));
  vars->accounting = static_cast<int16_t>(tbIntColumn(row[7], 0));
  vars->actLogRetention = static_cast<int16_t>(tbIntColumn(row[8], 0));
  vars->summaryRetention = kSummaryRetentionDays;
  admLoadServerIdentity(vars, row);
  vars->invalidPwLimit = static_cast<int16_t>(tbIntColumn(row[10], 0));
  vars->minPwLength = static_cast<int16_t>(tbIntColumn(row[11], 0));
  vars->webAuthTimeout = static_cast<int16_t>(tbIntColumn(row[13], kWebAuthTimeoutDefault));
  tbTextColumn(row[15], vars->eventServerName, sizeof(vars->eventServerName));
  tbTextColumn(row[20], vars->serverUrl, sizeof(vars->serverUrl));
  if (!IsNull(row[21])) vars->crossDefine = static_cast<int16_t>(tbIntColumn(row[21], 0));
  if (!IsNull(row[22])) vars->subfile = static_cast<int16_t>(tbIntColumn(row[22], 0));
  if (!IsNull(row[23])) vars->contextMessaging = static_cast<int16_t>(tbIntColumn(row[23], 0));
  vars->attributesLoaded = 1;
}

// Gives every server event rule without a source server the source ".LOCAL".
int MarkLocalEventRules(tmTxnDesc* transaction) {
  TableHandle* handle = nullptr;
  int rc = tbOpen(transaction, kEventRules, &handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kEventRules);
    return -1;
  }
  rc = tbSearchBounds(handle, nullptr, 0, 0, nullptr, 0, 0);
  if (rc != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kEventRules);
    return -1;
  }
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[kEventRuleColumns];
  for (;;) {
    for (ColumnVector& c : row) c = ColumnVector{};
    rc = tbFetchNext(handle, row, buffer, sizeof(buffer));
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != TB_OK) {
      OUT_DIAG("Error %d fetch from table %s.~", rc, kEventRules);
      return -1;
    }
    if (!IsNull(row[kEventRuleSource])) continue;
    row[kEventRuleSource] = Text(kLocalSource);
    rc = tbUpdate(handle, row, kEventRuleSource);
    if (rc != TB_OK) {
      OUT_DIAG("Error %d updating table %s.~", rc, kEventRules);
      return -1;
    }
  }
}

}  // namespace

void adm::DropVarsForTest() {
  auto* vars = static_cast<admVars*>(pkGetAnchor(ANCHOR_ADMIN));
  initComplete.store(0);
  if (vars == nullptr) return;
  procSetAuthVector(nullptr);
  pkSetContextVector(nullptr);
  pkSetAnchor(ANCHOR_ADMIN, nullptr);
  pkDestroyMutex(&vars->mutex);
  pkDestroyMutex(&vars->contextMutex);
  pkDestroyCondition(&vars->condition);
  for (XLatch* latch : {&vars->nodeIdLatch, &vars->adminIdLatch, &vars->serverIdLatch, &vars->optionSetIdLatch})
    if (latch->condition != nullptr) DestroyXLatch(latch);
  PK_FREE(vars);
}

int admInit(int mode, PackedDate date) {
  int rc = admInitPart1(mode, date);
  if (rc != 0 || mode == 1) return rc;
  return admInitPart2();
}

int admInitPart1(int mode, PackedDate date) {
  admVars* vars = admGetVars();
  if (vars != nullptr) {
    vars->mode = mode;
    vars->callerDate = date;
    return 0;
  }
  vars = static_cast<admVars*>(PK_ALLOC(sizeof(admVars)));
  if (vars == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "admVars", static_cast<int>(sizeof(admVars)));
    return -1;
  }
  std::memset(static_cast<void*>(vars), 0, sizeof(*vars));
  pkCreateMutex(&vars->mutex);
  pkCreateMutex(&vars->contextMutex);
  pkCreateCondition(&vars->condition);
  // The id latches exist from the start: the server role stores the
  // definitions of its device configuration file, with ids, before step 2.
  for (XLatch* latch : {&vars->nodeIdLatch, &vars->adminIdLatch, &vars->serverIdLatch, &vars->optionSetIdLatch})
    CreateXLatch(latch);
  vars->mode = mode;
  vars->callerDate = date;
  std::snprintf(vars->localServerMarker, sizeof(vars->localServerMarker), "%s", "$$LOCALSERVER$$");
  std::snprintf(vars->tcpPortText, sizeof(vars->tcpPortText), "%i", psGetTcpPort());
  vars->sessionsEnabled = 1;
  pkSetAnchor(ANCHOR_ADMIN, vars);
  // The extended process query shows a process only to an administrator
  // who may act for its node.
  const ProcAuthVector auth{admAuthOwner};
  procSetAuthVector(&auth);
  // The kernel's thread table lists a thread's relatives (SHOW LOGPINNED's
  // search for the session or process of a pinning transaction) through
  // the command processor's context-thread lists.
  const PkContextVector context{admIsContextReportingOn, admAddContextThread};
  pkSetContextVector(&context);
  return 0;
}

int admInitPart2() {
  admVars* vars = admGetVars();
  if (vars == nullptr) {
    OUT_DIAG("Administration variables not initialized.~");
    return -1;
  }
  // Created once, also when step 2 runs again after a failure.
  for (XLatch* latch : {&vars->nodeIdLatch, &vars->adminIdLatch, &vars->serverIdLatch, &vars->optionSetIdLatch})
    if (latch->condition == nullptr) CreateXLatch(latch);
  tmTxnDesc* transaction = nullptr;
  if (tmBegin(&transaction) != TM_OK) {
    outMsgf(3602);
    return -1;
  }
  TableHandle* handle = nullptr;
  int rc = tbOpen(transaction, kAttributes, &handle);
  if (rc != TB_OK) {
    tmAbort(transaction);
    OUT_DIAG("Error %d opening table %s.~", rc, kAttributes);
    return -1;
  }
  int columns = 0;
  tbGetAttr(handle, &columns, nullptr, nullptr);
  if (columns <= 23) {
    OUT_DIAG("ADM Golbal Table has a column mismatch problem.~");
    tmAbort(transaction);
    return -1;
  }
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[kAttributeColumns];
  KeyRow(row, kAttributeColumns, "ADGAKEY");
  rc = tbFetch(handle, row, buffer, sizeof(buffer));
  if (rc != TB_OK) {
    tmAbort(transaction);
    OUT_DIAG("Error %d fetch from table %s.~", rc, kAttributes);
    return -1;
  }
  LoadAttributes(vars, row);
  LocalDate(&vars->startDate);
  vars->checkDate = DATE_NONE;
  vars->checkWord = 0;
  initComplete.store(1);

  if (CheckDateTime(transaction, &vars->lastNotedDate) != 0) {
    OUT_DIAG("Failue initializing last noted date/time~");
    tmAbort(transaction);
    return -1;
  }
  if (MarkLocalEventRules(transaction) != 0) {
    tmAbort(transaction);
    return -1;
  }
  // A commit that did not happen lost the event rules' new source server.
  rc = tmEnd(transaction);
  if (rc != TM_OK) {
    OUT_DIAG("Error %d ending the administration start-up transaction.~", rc);
    return -1;
  }
  if (AdmElInitExisting(vars->mode) != 0) return -1;
  // The event-server receiver starts on a thread of its own (it may wait for
  // TCP/IP); the stand-alone utility modes (1) and a run file (7) forward
  // nothing.
  if (vars->mode != 1 && vars->mode != 7) smEventServerStartup();
  return 0;
}

int admInstall(tmTxnDesc* transaction, PackedDate installDate, int tablesOnly) {
  if (CreateTable(transaction, kAttributes) != TB_OK) return -1;
  TableHandle* attributes = nullptr;
  if (OpenTable(transaction, kAttributes, &attributes) != TB_OK) return -1;
  if (!tablesOnly && InsertFirstRows(attributes, installDate) != 0) return -1;
  for (const char* name : kInstallOrder) {
    int rc = std::strcmp(name, "Stored.Commands") == 0 ? InstallCommandTable(transaction)
                                                        : CreateTable(transaction, name);
    if (rc != TB_OK) return -1;
  }
  if (tablesOnly) return 0;
  int rc = admInitKeyRing(transaction);
  if (rc != 0) {
    OUT_DIAG("Error %d inserting in table %s.~", rc, "ADM.SSL.Keyring");
    return -1;
  }
  return InsertConsoleAdmin(transaction, installDate);
}

void admWaitForInitComplete() {
  while (initComplete.load() == 0) pkDelayThread(kPollMs);
}

int admGetColumnCounts(const AdmTableColumns** table) {
  if (table != nullptr) *table = kTables;
  return kTableCount;
}

int CheckDateTime(tmTxnDesc* transaction, PackedDate* date) {
  if (date == nullptr) return -1;
  *date = DATE_NONE;
  TableHandle* handle = nullptr;
  if (OpenTable(transaction, kAttributes, &handle) != TB_OK) return -1;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[kAttributeColumns];
  int rc = FetchAttributeRow(handle, "DATE_CHECK", row, buffer, __LINE__);
  if (rc == TB_OK) {
    DateOf(row[3], date);
    return 0;
  }
  if (rc != TB_NOT_FOUND) return -1;
  unsigned char bytes[PACKED_DATE_LENGTH];
  DateToBytes(*date, bytes);
  KeyRow(row, kAttributeColumns, "DATE_CHECK");
  row[3] = Text(bytes, PACKED_DATE_LENGTH);
  return InsertAttributeRow(handle, row, __LINE__) == TB_OK ? 0 : -1;
}

int CheckHWMSrvId(tmTxnDesc* transaction) {
  TableHandle* handle = nullptr;
  if (OpenTable(transaction, kAttributes, &handle) != TB_OK) return -1;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[kAttributeColumns];
  int rc = FetchAttributeRow(handle, "HWMSRVIDKEY", row, buffer, __LINE__);
  if (rc == TB_OK) return 0;
  if (rc != TB_NOT_FOUND) return -1;
  KeyRow(row, kAttributeColumns, "HWMSRVIDKEY");
  row[19] = Int32(2);
  return InsertAttributeRow(handle, row, __LINE__) == TB_OK ? 0 : -1;
}

int CheckSummaryRetention(tmTxnDesc* transaction, int* days) {
  TableHandle* handle = nullptr;
  if (OpenTable(transaction, kAttributes, &handle) != TB_OK) return -1;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[kAttributeColumns];
  int rc = FetchAttributeRow(handle, "SUMMARY_RETENTION", row, buffer, __LINE__);
  if (rc == TB_OK) {
    if (days != nullptr) *days = tbIntColumn(row[1], kSummaryRetentionDays);
    return 0;
  }
  if (rc != TB_NOT_FOUND) return -1;
  KeyRow(row, kAttributeColumns, "SUMMARY_RETENTION");
  row[1] = Int16(kSummaryRetentionDays);
  if (InsertAttributeRow(handle, row, __LINE__) != TB_OK) return -1;
  if (days != nullptr) *days = kSummaryRetentionDays;
  return 0;
}

int AdjustAdminGATable(tmTxnDesc* transaction) {
  TableHandle* handle = nullptr;
  if (OpenTable(transaction, kAttributes, &handle) != TB_OK) return -1;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[kAttributeColumns];
  KeyRow(row, kAttributeColumns, "ADGAKEY");
  int rc = tbFetch(handle, row, buffer, sizeof(buffer));
  if (rc == TB_NOT_FOUND) return 0;  // no row carries old marks
  if (rc != TB_OK) {
    OUT_DIAG("Error %d fetch from table %s.~", rc, kAttributes);
    return -1;
  }
  if (IsNull(row[1])) return 0;  // the marks have their own rows already
  char deleted[TB_ROW_BUFFER_SIZE];
  KeyRow(row, kAttributeColumns, "ADGAKEY");
  rc = tbDelete(handle, row, deleted, sizeof(deleted));
  if (rc != TB_OK) {
    OUT_DIAG("Error %d delete from table %s.~", rc, kAttributes);
    return -1;
  }
  int32_t nodeMark = tbIntColumn(row[1], 0);
  int32_t adminMark = tbIntColumn(row[2], 0);
  row[1] = ColumnVector{};
  row[2] = ColumnVector{};
  row[12] = ColumnVector{};
  if (InsertRow(handle, row, kAttributes) != TB_OK) return -1;
  ColumnVector mark[kAttributeColumns];
  KeyRow(mark, kAttributeColumns, "HWMNODEIDKEY");
  mark[1] = Int32(nodeMark);
  if (InsertRow(handle, mark, kAttributes) != TB_OK) return -1;
  KeyRow(mark, kAttributeColumns, "HWMADMINIDKEY");
  mark[2] = Int32(adminMark);
  return InsertRow(handle, mark, kAttributes) == TB_OK ? 0 : -1;
}
