// The copy group commands: DEFINE, UPDATE, DELETE and QUERY COPYGROUP.
#include <cstring>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/wildcard.h"
#include "policy/pm_cmd.h"
#include "storage/ss.h"

namespace {

// Sizes the row arrays that are passed to the table calls. DEFINE sets all 22 columns to null
// before filling, so a column it does not set goes in as null.
constexpr int kGroupCols = 22;
// The one group name these commands accept. It is the fifth key column, so a class has at most one
// group per type under this key.
constexpr const char* kStandard = "STANDARD";

// Column numbers of the attributes in "Copy.Groups".
enum GroupColumn {
  // Columns 0 to 4 are the key, 5 the class id and 6 the group id; 16 and 17 hold the change date
  // and administrator. The numbers must stay consecutive from COL_FREQUENCY to COL_RETVER, because
  // DEFINE, UPDATE and QUERY loop over ranges of them.
  COL_FREQUENCY = 7,
  COL_MODE = 8,
  COL_SERIALIZATION = 9,
  COL_VEREXISTS = 10,
  COL_VERDELETED = 11,
  COL_RETEXTRA = 12,
  COL_RETONLY = 13,
  COL_RETVER = 14,
  COL_DESTINATION = 15,
};

// What the keywords of one command ask for. DEFINE stores the values whether typed or defaulted,
// while UPDATE stores just those whose `given` flag is set, so a default can never overwrite a
// stored attribute.
struct GroupAttributes {
  int16_t type = PM_COPY_BACKUP;
  int16_t value[16] = {};  // by column
  bool given[16] = {};
  // Points into the command's own value text, not at a copy, so it is valid only as long as the
  // command is. It stays null when DESTINATION is absent, which DEFINE refuses.
  const char* destination = nullptr;
  // Needs `type` settled first, since frequency and mode depend on it: backup starts with 0 and 1,
  // archive with PM_NOLIMIT and 2. It leaves `given` alone, which is how UPDATE tells a default
  // from a typed value.
  void Defaults() {
    value[COL_FREQUENCY] = type == PM_COPY_ARCHIVE ? PM_NOLIMIT : 0;
    value[COL_MODE] = type == PM_COPY_ARCHIVE ? 2 : 1;
    value[COL_SERIALIZATION] = 2;
    value[COL_VEREXISTS] = 2;
    value[COL_VERDELETED] = 1;
    value[COL_RETEXTRA] = 30;
    value[COL_RETONLY] = 60;
    value[COL_RETVER] = 365;
  }
};

// NOLIMIT or a number from `low` to 9999: 0 with the stored value, or -1.
int TakeLimit(char* value, int32_t low, int16_t* stored) {
  // Changes the caller's text in place, so an error message that quotes the value shows it in
  // upper case.
  pm::Upper(value);
  if (Abbrev(value, "NOLIMIT", 3)) {
    *stored = PM_NOLIMIT;
    return 0;
  }
  int32_t n = 0;
  // The 9999 ceiling keeps the number within int16_t. With low 1, as for VEREXISTS, a 0 is
  // refused; with low 0 it is accepted. On failure `stored` keeps its old value.
  if (pm::TakeNumber(value, 9999, &n) != 0 || n < low) return -1;
  *stored = static_cast<int16_t>(n);
  return 0;
}

// Reports a message that takes the command name and the offending text, and returns RC_SYNTAX so
// that callers can return the call directly.
int Bad(admCmdDesc* command, int number, const char* value) {
  outTextf(command->outputStream, number, command->commandName, value);
  return RC_SYNTAX;
}

// TYPE (first pass): 0 with the type, or 3.
int TakeType(admCmdDesc* command, int16_t* type) {
  // Keywords begin after the positional tokens. Others are passed over here, because the type must
  // be known before they can be judged: RETVER typed ahead of TYPE=ARCHIVE is still valid. If TYPE
  // is repeated the last one wins, and without it the caller's initial value stands.
  for (int i = command->positionalCount; i < command->tokenCount; ++i) {
    char* keyword = pm::Upper(command->tokens[i]);
    if (!Abbrev(keyword, "TYPE", 1)) continue;
    char* value = pm::Upper(command->values[i]);
    if (value == nullptr) return adm::InvalidArgument(command, keyword);
    if (Abbrev(value, "BACKUP", 1))
      *type = PM_COPY_BACKUP;
    else if (Abbrev(value, "ARCHIVE", 1))
      *type = PM_COPY_ARCHIVE;
    else
      return Bad(command, 1573, value);
  }
  return RC_OK;
}

// The attributes (second pass), each marking its column given.
int TakeAttributes(admCmdDesc* command, GroupAttributes* a) {
  bool archive = a->type == PM_COPY_ARCHIVE;
  // One row per limit keyword: its column, its lowest number, the message for a bad value, and the
  // type it belongs to. Rows with backupOnly false are for archive alone.
  struct Limit {
    const char* keyword;
    int column;
    int32_t low;
    int message;
    bool backupOnly;
  } limits[] = {{"VEREXISTS", COL_VEREXISTS, 1, 1574, true},
                {"VERDELETED", COL_VERDELETED, 0, 1575, true},
                {"RETEXTRA", COL_RETEXTRA, 0, 1576, true},
                {"RETONLY", COL_RETONLY, 0, 1577, true},
                {"RETVER", COL_RETVER, 0, 1578, false}};
  for (int i = command->positionalCount; i < command->tokenCount; ++i) {
    char* keyword = pm::Upper(command->tokens[i]);
    char* value = command->values[i];
    if (value == nullptr) return adm::InvalidArgument(command, keyword);
    // Already handled by TakeType, but it must be recognised here or it would fall through to the
    // invalid keyword branch.
    if (Abbrev(keyword, "TYPE", 1)) continue;
    bool matched = false;
    for (const Limit& l : limits) {
      // Four letters are needed to tell the names apart: VEREXISTS and VERDELETED share VER, and
      // RETEXTRA, RETONLY and RETVER share RET.
      if (!Abbrev(keyword, l.keyword, 4)) continue;
      matched = true;
      // The type is checked before the value. VEREXISTS=abc on an archive group therefore gives
      // 1581 and not 1574, and RETVER on a backup group gives 1582.
      if (l.backupOnly && archive) return Bad(command, 1581, l.keyword);
      if (!l.backupOnly && !archive) return Bad(command, 1582, l.keyword);
      if (TakeLimit(value, l.low, &a->value[l.column]) != 0) return Bad(command, l.message, value);
      a->given[l.column] = true;
    }
    if (matched) continue;
    pm::Upper(value);
    if (Abbrev(keyword, "DESTINATION", 4)) {
      if (!pm::ValidName(value)) return Bad(command, 1571, value);
      a->destination = value;
      a->given[COL_DESTINATION] = true;
    } else if (Abbrev(keyword, "FREQUENCY", 4)) {
      // An archive group takes no number here, just CMD. The value stored is the one Defaults
      // already set, and `given` stays false.
      if (archive) {
        if (!Abbrev(value, "CMD", 1)) return Bad(command, 1583, value);
        a->value[COL_FREQUENCY] = PM_NOLIMIT;
        continue;  // changes nothing
      }
      int32_t n = 0;
      if (pm::TakeNumber(value, 9999, &n) != 0) return Bad(command, 1570, value);
      a->value[COL_FREQUENCY] = static_cast<int16_t>(n);
      a->given[COL_FREQUENCY] = true;
    } else if (Abbrev(keyword, "MODE", 4)) {
      // ABSOLUTE suits both types, MODIFIED backup alone, so MODE=MODIFIED gives 1584 on an
      // archive group.
      if (Abbrev(value, "ABSOLUTE", 3))
        a->value[COL_MODE] = 2;
      else if (!archive && Abbrev(value, "MODIFIED", 3))
        a->value[COL_MODE] = 1;
      else
        return Bad(command, archive ? 1584 : 1579, value);
      // For archive the mode can only be 2, so it does not count as a change: an archive UPDATE
      // with nothing but MODE=ABSOLUTE ends with message 2031.
      if (!archive) a->given[COL_MODE] = true;
    } else if (Abbrev(keyword, "SERIALIZATION", 3)) {
      // The codes 1 to 4 are stored in the row and QUERY computes its text numbers from them, so
      // they must not be renumbered.
      if (Abbrev(value, "STATIC", 2))
        a->value[COL_SERIALIZATION] = 1;
      else if (Abbrev(value, "SHRSTATIC", 5))
        a->value[COL_SERIALIZATION] = 2;
      else if (Abbrev(value, "SHRDYNAMIC", 5))
        a->value[COL_SERIALIZATION] = 3;
      else if (Abbrev(value, "DYNAMIC", 2))
        a->value[COL_SERIALIZATION] = 4;
      else
        return Bad(command, 1580, value);
      a->given[COL_SERIALIZATION] = true;
    } else {
      return adm::InvalidArgument(command, keyword);
    }
  }
  return RC_OK;
}

// The destination's pool checks: 0, or the command's code.
int CheckPool(admCmdDesc* command, const char* pool) {
  int32_t poolId = 0;
  int rc = ssGetPoolId(command->transaction, pool, &poolId);
  // A pool that exists but has a negative id is refused as a destination. A pool that is not found
  // passes, since WarnPool reports that case as a warning.
  if (rc == 0 && poolId < 0) return Bad(command, 1587, pool);
  if (rc == SS_LOCK_REFUSED) return pm::LockRefused(command);
  if (rc != 0 && rc != SS_POOL_NOT_FOUND) {
    outTextf(command->outputStream, 2032, command->commandName);
    return RC_ERROR;
  }
  return RC_OK;
}

// Warning 1555 (backup) or 1556 (archive) when no pool of the name exists.
int WarnPool(admCmdDesc* command, int16_t type, const char* mgmtClass, const char* pool, const char* set) {
  char** pools = nullptr;
  int rc = ssMatchPools(command->transaction, pool, &pools);
  if (rc != 0 && rc != SS_POOL_NOT_FOUND) {
    outTextf(command->outputStream, 2032, command->commandName);
    return RC_ERROR;
  }
  // The list ends with a null entry, so no match shows either as no list or as a list whose first
  // entry is null. The command goes on after the warning.
  if (pools == nullptr || pools[0] == nullptr)
    outTextf(command->outputStream, type == PM_COPY_ARCHIVE ? 1556 : 1555, mgmtClass, pool, set);
  if (pools != nullptr) PK_FREE(pools);
  return RC_OK;
}

// Syntax and names of DEFINE, UPDATE and DELETE: positional count 5 or 6,
// authority, domain, set, class and group rules.
int Names(admCmdDesc* command, bool temporary, char** domain, char** set, char** mgmtClass) {
  // The count includes the two command words: tokens 2, 3 and 4 are domain, set and class, and
  // token 5 is the optional group name.
  if (command->positionalCount < 5) return adm::MissingArgument(command);
  if (command->positionalCount > 6) return adm::ExtraArgument(command, command->tokens[6]);
  *domain = StrUpper(command->tokens[2]);
  *set = StrUpper(command->tokens[3]);
  *mgmtClass = command->tokens[4];
  // Comes before the name checks, so a caller without authority for the domain gets that answer
  // and not a remark on the name's syntax.
  int rc = pm::CheckAuthority(command, *domain);
  if (rc != RC_OK) return rc;
  if (!pm::ValidName(*domain)) return Bad(command, 1560, *domain);
  // The set name pm::kTempActive skips the name rule when the command comes from an administrative
  // session and the caller allows it. DEFINE and UPDATE do, DELETE does not.
  bool tempOk = temporary && command->descType == ADM_ORIGIN_ADMIN_SESSION && std::strcmp(*set, pm::kTempActive) == 0;
  if (!tempOk && !pm::ValidName(*set)) return Bad(command, 1565, *set);
  // The active set cannot be changed through these commands, whatever the rest of the command
  // says.
  if (std::strcmp(*set, pm::kActive) == 0) {
    outTextf(command->outputStream, 1585, command->commandName);
    return RC_SYNTAX;
  }
  if (!pm::ValidName(*mgmtClass)) return Bad(command, 1567, *mgmtClass);
  if (command->positionalCount == 6 && std::strcmp(StrUpper(command->tokens[5]), kStandard) != 0)
    return Bad(command, 1569, command->tokens[5]);
  return RC_OK;
}

// Locks and the domain, set and class checks: 0 with the class id, or the
// command's code.
int Path(admCmdDesc* command, const char* domain, const char* set, const char* mgmtClass, int classMode,
         int32_t* mcId) {
  tmTxnDesc* t = command->transaction;
  // Locks go from the top of the hierarchy down, and the || chain stops at the first refusal.
  // Intent locks suffice above the class; the caller picks the class mode. Taking them before the
  // tests below keeps the answers valid until the row is written. A new caller should keep this
  // order to avoid deadlocks.
  if (pm::PmLockUniverse(t, pm::MODE_IX) != 0 || pmLockDomain(t, domain, pm::MODE_IX) != 0 ||
      pm::PmLockPolicySet(t, domain, set, pm::MODE_IX) != 0 ||
      pm::PmLockMgmtClass(t, domain, set, mgmtClass, classMode) != 0)
    return pm::LockRefused(command);
  int exists = 0;
  if (pmTestDomain(t, domain, &exists) != 0) return pm::RoutineFailure(command, PM_FAILED);
  if (!exists) return Bad(command, 1590, domain);
  if (pm::PmTestPolicySet(t, domain, set, &exists) != 0) return pm::RoutineFailure(command, PM_FAILED);
  if (!exists) {
    outTextf(command->outputStream, 1595, command->commandName, set, domain);
    return RC_NOTFOUND;
  }
  // `mcId` comes from this last test, so it is meaningful only when the whole function returns
  // RC_OK.
  if (pm::PmTestMgmtClass(t, domain, set, mgmtClass, &exists, mcId) != 0) return pm::RoutineFailure(command, PM_FAILED);
  if (!exists) {
    outTextf(command->outputStream, 1599, command->commandName, mgmtClass, domain, set);
    return RC_NOTFOUND;
  }
  return RC_OK;
}

// Fills the five key columns, for lookups as well as for a new row. The type is part of the key,
// so a class can hold a backup and an archive group side by side.
void Key(ColumnVector* row, const char* domain, const char* set, const char* mgmtClass, int16_t type) {
  pm::TextCol(row[0], domain);
  pm::TextCol(row[1], set);
  pm::TextCol(row[2], mgmtClass);
  pm::ShortCol(row[3], type);
  pm::TextCol(row[4], kStandard);
}

// Opens the copy groups in the command's transaction, the key of the named
// group in `row`: RC_OK, or the failure after message 101.
int OpenGroup(admCmdDesc* command, const char* domain, const char* set, const char* mgmtClass, int16_t type,
              TableHandle** table, ColumnVector* row) {
  int rc = tbOpen(command->transaction, pm::kGroups, table);
  if (rc != TB_OK) return pm::TableFailure(command, __FILE__, __LINE__, 101, rc, pm::kGroups);
  Key(row, domain, set, mgmtClass, type);
  return RC_OK;
}

}  // namespace

// Parses everything before locking, then looks the key up and inserts only if no row has it. The
// type is read first, then the defaults are set, then the typed attributes overwrite them; any
// other order would lose typed values or use the wrong defaults.
int pmDefineCopyGroup(admCmdDesc* command) {
  char *domain = nullptr, *set = nullptr, *mgmtClass = nullptr;
  int rc = Names(command, true, &domain, &set, &mgmtClass);
  if (rc != RC_OK) return rc;
  if ((rc = pm::ChangeHook(command, domain, pm::HOOK_UPDATED, 3200, domain, nullptr, nullptr)) != RC_OK) return rc;
  GroupAttributes a;
  if ((rc = TakeType(command, &a.type)) != RC_OK) return rc;
  a.Defaults();
  if ((rc = TakeAttributes(command, &a)) != RC_OK) return rc;
  if (a.destination == nullptr) {
    outTextf(command->outputStream, 1572, command->commandName);
    return RC_SYNTAX;
  }
  if ((rc = CheckPool(command, a.destination)) != RC_OK) return rc;
  int32_t mcId = 0;
  if ((rc = Path(command, domain, set, mgmtClass, pm::MODE_SIX, &mcId)) != RC_OK) return rc;
  // Runs after Path, so a missing domain, set or class is reported without a pool warning ahead of
  // it.
  if ((rc = WarnPool(command, a.type, mgmtClass, a.destination, set)) != RC_OK) return rc;
  bool archive = a.type == PM_COPY_ARCHIVE;
  TableHandle* table = nullptr;
  ColumnVector row[kGroupCols] = {};
  if ((rc = OpenGroup(command, domain, set, mgmtClass, a.type, &table, row)) != RC_OK) return rc;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbFetch(table, row, buffer, sizeof buffer);
  if (rc == TB_OK) {
    outTextf(command->outputStream, archive ? 1605 : 1603, command->commandName, kStandard, domain, set, mgmtClass);
    return RC_EXISTS;
  }
  if (rc != TB_NOT_FOUND) return pm::TableFailure(command, __FILE__, __LINE__, 106, rc, pm::kGroups);
  // An id is assigned only once the key is known to be free, so a duplicate DEFINE does not ask
  // for one.
  int32_t cgId = 0;
  if ((rc = pm::AssignCgId(command->transaction, kStandard, &cgId)) != 0) {
    if (rc == PM_ROLLED_BACK) {
      outTextf(command->outputStream, 2185, command->commandName);
      return RC_ERROR;
    }
    return pm::RoutineFailure(command, rc);
  }
  // Clears what the lookup used, so the key has to be filled again. Columns not set below stay
  // null.
  for (ColumnVector& c : row) pm::NullCol(c);
  Key(row, domain, set, mgmtClass, a.type);
  pm::IntCol(row[5], mcId);
  pm::IntCol(row[6], cgId);
  for (int c = COL_FREQUENCY; c <= COL_RETVER; ++c) {
    // An archive row gets columns 7, 8, 9 and 14, and 10 to 13 stay null. A backup row gets all of
    // 7 to 14, with RETVER at its default of 365.
    if (archive && c >= COL_VEREXISTS && c <= COL_RETONLY) continue;
    pm::ShortCol(row[c], a.value[c]);
  }
  pm::TextCol(row[COL_DESTINATION], a.destination);
  unsigned char date[PACKED_DATE_LENGTH];
  // Stamps from column 16 on; QUERY reads the date from 16 and the administrator from 17.
  pm::Stamp(row, 16, date, command->adminName);
  if ((rc = tbInsert(table, row)) != TB_OK) return pm::TableFailure(command, __FILE__, __LINE__, 102, rc, pm::kGroups);
  outTextf(command->outputStream, archive ? 1535 : 1530, kStandard, domain, set, mgmtClass);
  return RC_OK;
}

// Changes a group by deleting its row and inserting it again with the new values. The key is the
// same before and after.
int pmUpdateCopyGroup(admCmdDesc* command) {
  char *domain = nullptr, *set = nullptr, *mgmtClass = nullptr;
  int rc = Names(command, true, &domain, &set, &mgmtClass);
  if (rc != RC_OK) return rc;
  GroupAttributes a;
  if ((rc = TakeType(command, &a.type)) != RC_OK) return rc;
  a.Defaults();
  if ((rc = TakeAttributes(command, &a)) != RC_OK) return rc;
  bool archive = a.type == PM_COPY_ARCHIVE;
  if ((rc = pm::ChangeHook(command, domain, pm::HOOK_UPDATED, archive ? 3210 : 3209, kStandard, domain, nullptr)) !=
      RC_OK)
    return rc;
  bool any = false;
  // Defaults alone do not count as a change. The test comes before the locks, so an empty UPDATE
  // takes none.
  for (bool g : a.given) any = any || g;
  if (!any) {
    outTextf(command->outputStream, 2031, command->commandName);
    return RC_SYNTAX;
  }
  int32_t mcId = 0;
  if ((rc = Path(command, domain, set, mgmtClass, pm::MODE_SIX, &mcId)) != RC_OK) return rc;
  TableHandle* table = nullptr;
  ColumnVector row[kGroupCols] = {};
  if ((rc = OpenGroup(command, domain, set, mgmtClass, a.type, &table, row)) != RC_OK) return rc;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  // Looks up by the key in `row` and hands the old row back there. The columns not changed below,
  // the ids in 5 and 6 among them, are carried into the insert this way.
  rc = tbDelete(table, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) {
    outTextf(command->outputStream, archive ? 1604 : 1602, command->commandName, kStandard, domain, set, mgmtClass);
    return RC_NOTFOUND;
  }
  if (rc != TB_OK) return pm::TableFailure(command, __FILE__, __LINE__, 104, rc, pm::kGroups);
  // VEREXISTS=5 alone rewrites just column 10. For an archive group only SERIALIZATION and RETVER
  // can be marked within this range.
  for (int c = COL_FREQUENCY; c <= COL_RETVER; ++c)
    if (a.given[c]) pm::ShortCol(row[c], a.value[c]);
  if (a.given[COL_DESTINATION]) {
    if ((rc = WarnPool(command, a.type, mgmtClass, a.destination, set)) != RC_OK) return rc;
    if ((rc = CheckPool(command, a.destination)) != RC_OK) return rc;
    pm::TextCol(row[COL_DESTINATION], a.destination);
  }
  unsigned char date[PACKED_DATE_LENGTH];
  pm::Stamp(row, 16, date, command->adminName);
  if ((rc = tbInsert(table, row)) != TB_OK) return pm::TableFailure(command, __FILE__, __LINE__, 102, rc, pm::kGroups);
  outTextf(command->outputStream, archive ? 1537 : 1532, kStandard, domain, set, mgmtClass);
  return RC_OK;
}

// Leaves the locks and the path checks to PmDelCopyGroup and turns its codes into messages. All
// syntax is checked before the confirmation, so a prompt is not issued for a malformed command.
int pmDeleteCopyGroup(admCmdDesc* command) {
  char *domain = nullptr, *set = nullptr, *mgmtClass = nullptr;
  int rc = Names(command, false, &domain, &set, &mgmtClass);
  if (rc != RC_OK) return rc;
  int16_t type = PM_COPY_BACKUP;
  // TYPE is the only keyword allowed. This loop is needed because TakeType silently passes over
  // the ones it does not know.
  for (int i = command->positionalCount; i < command->tokenCount; ++i) {
    char* keyword = pm::Upper(command->tokens[i]);
    if (!Abbrev(keyword, "TYPE", 1) || command->values[i] == nullptr) return adm::InvalidArgument(command, keyword);
  }
  if ((rc = TakeType(command, &type)) != RC_OK) return rc;
  bool archive = type == PM_COPY_ARCHIVE;
  int inProfile = 0;
  if ((rc = pm::ChangeHook(command, domain, pm::HOOK_UPDATED, archive ? 3208 : 3207, kStandard, domain,
                           &inProfile)) != RC_OK)
    return rc;
  // ChangeHook sets `inProfile`, which the confirmation takes into account. When a prompt is
  // needed the command ends here with nothing deleted.
  if (pm::ConfirmationPass(command, inProfile)) return RC_PROMPTED;
  rc = pm::PmDelCopyGroup(command->transaction, domain, set, mgmtClass, kStandard, type);
  switch (rc) {
    case 0:
      outTextf(command->outputStream, archive ? 1536 : 1531, kStandard, domain, set, mgmtClass);
      return RC_OK;
    case 1:
    case 2:
    case 12:
      // Codes 1, 2 and 12 mean that a part of the path is missing; 14 below means that the path
      // exists but the group does not.
      return pm::MissingPath(command, rc, domain, set, mgmtClass);
    case 14:
      outTextf(command->outputStream, archive ? 1604 : 1602, command->commandName, kStandard, domain, set, mgmtClass);
      return RC_NOTFOUND;
    default:
      return pm::RoutineFailure(command, rc);
  }
}

namespace {

// A count item: the number, or the text of 23407 for NOLIMIT; the GUI twin
// gives -11111 for it.
void TabLimit(OutputStream* out, int* c, int32_t value, bool gui) {
  // Moves `c` on by one item, or by two with the GUI twin, so the row stays in step with the
  // titles that Columns declared.
  if (value == PM_NOLIMIT)
    outTabText(out, (*c)++, 23407);
  else
    outTabInt(out, (*c)++, value);
  if (gui) outTabInt(out, (*c)++, value == PM_NOLIMIT ? -11111 : value);
}

// Declares the table. The order of the titles must match the order in which pmQueryCopyGroup
// writes its items, and that order differs between backup and archive.
void Columns(OutputStream* out, bool archive, pm::QueryFormat format) {
  bool gui = format == pm::FORMAT_GUI;
  struct Col {
    int width, align, title;
    int guiWidth, guiAlign, guiTitle;  // 0: no GUI twin
  };
  static const Col kBackupStd[] = {
      {4, 1, 23255, 0, 0, 0}, {4, 1, 23257, 0, 0, 0}, {4, 1, 23259, 0, 0, 0}, {4, 1, 23261, 0, 0, 0}};
  static const Col kBackupDet[] = {{9, 0, 23247, 9, 0, 23248},   {4, 1, 23255, 4, 1, 23256},
                                   {4, 1, 23257, 4, 1, 23258},   {4, 1, 23259, 4, 1, 23260},
                                   {4, 1, 23261, 4, 1, 23262},   {11, 0, 23250, 11, 0, 23251},
                                   {14, 0, 23252, 14, 0, 23253}, {4, 1, 23268, 4, 0, 23249},
                                   {12, 0, 23269, 0, 0, 0},      {12, 0, 23187, 0, 0, 0},
                                   {10, 2, 23188, 0, 0, 0},      {20, 0, 25173, 0, 0, 0}};
  static const Col kArchiveStd[] = {{8, 1, 23263, 0, 0, 0}};
  static const Col kArchiveDet[] = {{9, 0, 23247, 9, 0, 23248},   {8, 1, 23263, 8, 1, 23264},
                                    {14, 0, 23252, 14, 0, 23253}, {6, 1, 23268, 6, 0, 23249},
                                    {11, 0, 23250, 11, 0, 23251}, {12, 0, 23269, 0, 0, 0},
                                    {20, 0, 23187, 0, 0, 0},      {20, 2, 23188, 0, 0, 0},
                                    {20, 0, 25173, 0, 0, 0}};
  const Col* cols = nullptr;
  int n = 0;
  if (format == pm::FORMAT_STANDARD) {
    cols = archive ? kArchiveStd : kBackupStd;
    // These counts must equal the lengths of the arrays chosen above; a column added to an array
    // needs its count raised too.
    n = archive ? 1 : 4;
  } else {
    cols = archive ? kArchiveDet : kBackupDet;
    n = archive ? 9 : 12;
  }
  // The four name columns come first. Detailed backup output has 4 + 12 = 16 columns, and the GUI
  // format adds 8 twins for 24; archive has 13, or 18 with its 5 twins.
  int count = 4 + n;
  if (gui)
    for (int i = 0; i < n; ++i) count += cols[i].guiTitle != 0 ? 1 : 0;
  outBeginTable(out, count);
  outTabColumn(out, 9, 0, 23230);
  outTabColumn(out, 9, 0, 23240);
  outTabColumn(out, 9, 0, 23242);
  outTabColumn(out, 9, 0, 23267);
  for (int i = 0; i < n; ++i) {
    outTabColumn(out, cols[i].width, cols[i].align, cols[i].title);
    if (gui && cols[i].guiTitle != 0) outTabColumn(out, cols[i].guiWidth, cols[i].guiAlign, cols[i].guiTitle);
  }
}

}  // namespace

// Reads the copy groups in one pass and filters them here by type and by the three name patterns.
// One query lists one type, since the two have different columns.
int pmQueryCopyGroup(admCmdDesc* command) {
  if (command->positionalCount >= 7) return adm::ExtraArgument(command, command->tokens[6]);
  char patterns[3][PM_NAME_SIZE];
  static const int kTooLong[3] = {1560, 1565, 1567};
  int rc = pm::TakePatterns(command, 3, kTooLong, patterns);
  if (rc != RC_OK) return rc;
  if (command->positionalCount == 6 && std::strcmp(StrUpper(command->tokens[5]), kStandard) != 0)
    return Bad(command, 1569, command->tokens[5]);
  int16_t type = PM_COPY_BACKUP;
  pm::QueryFormat format = pm::FORMAT_STANDARD;
  if ((rc = TakeType(command, &type)) != RC_OK) return rc;
  if ((rc = pm::TakeQueryKeywords(command, true, &format)) != RC_OK) return rc;
  bool archive = type == PM_COPY_ARCHIVE;
  bool gui = format == pm::FORMAT_GUI;
  bool detailed = format != pm::FORMAT_STANDARD;
  TableHandle* table = nullptr;
  if ((rc = tbOpen(command->transaction, pm::kGroups, &table)) != TB_OK)
    return pm::TableFailure(command, __FILE__, __LINE__, 101, rc, pm::kGroups);
  // No bounds are given, so the scan is not narrowed by key and the loop must do the filtering.
  if ((rc = tbSearchBounds(table, nullptr, 0, 0, nullptr, 0, 0)) != TB_OK)
    return pm::TableFailure(command, __FILE__, __LINE__, 105, rc, pm::kGroups);
  OutputStream* out = command->outputStream;
  int rows = 0;
  ColumnVector row[kGroupCols] = {};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  while ((rc = tbFetchNext(table, row, buffer, sizeof buffer)) == TB_OK) {
    if (tbIntColumn(row[3], 0) != type) continue;
    char name[4][PM_NAME_SIZE];
    bool skip = false;
    // Stops at the first name that cannot be read or does not match its pattern.
    for (int i = 0; i < 3 && !skip; ++i)
      skip = pm::TakeText(row[i], name[i], PM_NAME_SIZE) != 0 ||
             !Match(name[i], static_cast<int>(std::strlen(name[i])), patterns[i],
                    static_cast<int>(std::strlen(patterns[i])));
    if (skip || pm::TakeText(row[4], name[3], PM_NAME_SIZE) != 0) continue;
    char dest[PM_NAME_SIZE], admin[PM_NAME_SIZE * 3];
    // An unreadable destination or administrator is shown as blank and the row is kept, unlike an
    // unreadable name, which drops it.
    if (pm::TakeText(row[COL_DESTINATION], dest, sizeof dest) != 0) dest[0] = '\0';
    if (pm::TakeText(row[17], admin, sizeof admin) != 0) admin[0] = '\0';
    // The titles wait for the first matching row, so a query that finds nothing does not begin a
    // table.
    if (rows++ == 0) Columns(out, archive, format);
    int c = 0;
    for (const char* n : name) pm::TabText(out, c++, n);
    if (!detailed) {
      if (archive) {
        TabLimit(out, &c, tbIntColumn(row[COL_RETVER], 0), false);
      } else {
        for (int col = COL_VEREXISTS; col <= COL_RETONLY; ++col) TabLimit(out, &c, tbIntColumn(row[col], 0), false);
      }
      continue;
    }
    outTabText(out, c++, archive ? 23450 : 23448);
    if (gui) outTabInt(out, c++, archive ? 40 : 41);
    int32_t mode = tbIntColumn(row[COL_MODE], 0);
    int32_t ser = tbIntColumn(row[COL_SERIALIZATION], 0);
    int32_t freq = tbIntColumn(row[COL_FREQUENCY], 0);
    // These items are lambdas because archive and backup rows show them in a different order. Each
    // advances `c` by one, or by two for the GUI.
    auto modeItem = [&] {
      outTabText(out, c++, mode == 1 ? 23512 : mode == 2 ? 23421 : 23400);
      if (gui) outTabInt(out, c++, mode == 1 ? 10 : mode == 2 ? 11 : -9999);
    };
    auto serItem = [&] {
      // Code 1 gives text 23422 and GUI value 12, code 4 gives 23425 and 15. Anything else gets
      // 23400 and -9999.
      outTabText(out, c++, ser >= 1 && ser <= 4 ? 23421 + ser : 23400);
      if (gui) outTabInt(out, c++, ser >= 1 && ser <= 4 ? 11 + ser : -9999);
    };
    auto freqItem = [&] {
      // PM_NOLIMIT in this column has its own text and its own GUI value, -11112, unlike the
      // -11111 that TabLimit writes for the counts.
      if (freq == PM_NOLIMIT)
        outTabText(out, c++, 23516);
      else
        outTabInt(out, c++, freq);
      if (gui) outTabInt(out, c++, freq == PM_NOLIMIT ? -11112 : freq);
    };
    if (archive) {
      TabLimit(out, &c, tbIntColumn(row[COL_RETVER], 0), gui);
      serItem();
      freqItem();
      modeItem();
    } else {
      for (int col = COL_VEREXISTS; col <= COL_RETONLY; ++col) TabLimit(out, &c, tbIntColumn(row[col], 0), gui);
      modeItem();
      serItem();
      freqItem();
    }
    pm::TabText(out, c++, dest);
    pm::TabText(out, c++, admin);
    pm::TabDateTime(out, c++, pm::TakeDate(row[16]));
    pm::TabProfiles(command, c++, name[0]);
  }
  // `rc` is the code that ended the loop, so EndQuery receives both a read failure and the case of
  // zero rows.
  return pm::EndQuery(command, rc, rows, pm::kGroups);
}
