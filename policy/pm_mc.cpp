// The management class commands: DEFINE, UPDATE, COPY, DELETE and QUERY
// MGMTCLASS.
#include <cstring>

#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/wildcard.h"
#include "policy/pm_cmd.h"
#include "storage/ss.h"

namespace {

// Width of a class row. Columns 0 to 2 are the key (domain, set, class name), 3 the class id, 4
// the description, 5 and 6 the date and administrator of the last change, 7 to 10 technique,
// non-use days, backup requirement and destination. The code here never sets columns 11 to 14 by
// itself; UPDATE and COPY carry them along from the row they read.
constexpr int kClassCols = 15;
// Width of a policy set row. QUERY reads one per class: columns 0 and 1 are its key and column 3
// names the set's default class.
constexpr int kSetCols = 11;

// The attributes of DEFINE and UPDATE MGMTCLASS.
struct ClassAttributes {
  // The initial values are what DEFINE stores for keywords that were not given. UPDATE must not
  // use them, so it looks at the matching have flag before it touches a column.
  const char* description = nullptr;
  int16_t technique = 3;
  int32_t nonUse = 0;
  int16_t requiresBackup = 1;
  const char* destination = pm::kSpaceMgPool;
  // The flags are needed because a typed value can equal the initial one: UPDATE with
  // AUTOMIGNONUSE=0 has to write 0, while UPDATE without that keyword has to keep the old number.
  bool haveDescription = false, haveTechnique = false, haveNonUse = false, haveBackup = false, haveDest = false;
  bool Any() const { return haveDescription || haveTechnique || haveNonUse || haveBackup || haveDest; }
};

// Walks the tokens after the positional words. DEFINE MGMTCLASS D S M DESC=x has five positional
// words, so the loop starts at index 5. The first bad keyword or value ends the command with its
// message already written. A keyword given twice is not an error; the later value replaces the
// earlier one.
int TakeAttributes(admCmdDesc* command, ClassAttributes* a) {
  for (int i = command->positionalCount; i < command->tokenCount; ++i) {
    char* keyword = pm::Upper(command->tokens[i]);
    char* value = command->values[i];
    if (value == nullptr) return adm::InvalidArgument(command, keyword);
    if (Abbrev(keyword, "DESCRIPTION", 4)) {
      if (std::strlen(value) > PM_DESCR_MAX) {
        outTextf(command->outputStream, 1568, command->commandName, PM_DESCR_MAX);
        return RC_SYNTAX;
      }
      a->description = value;
      a->haveDescription = true;
    } else if (Abbrev(keyword, "SPACEMGTECHNIQUE", 11)) {
      pm::Upper(value);
      // The stored codes are 1, 2 and 3. QUERY turns the same codes back into text, so a new
      // technique needs a change in both places.
      if (Abbrev(value, "AUTOMATIC", 4))
        a->technique = 1;
      else if (Abbrev(value, "SELECTIVE", 3))
        a->technique = 2;
      else if (Abbrev(value, "NONE", 4))
        a->technique = 3;
      else
        return adm::InvalidArgument(command, value);
      a->haveTechnique = true;
    } else if (Abbrev(keyword, "AUTOMIGNONUSE", 8)) {
      // The limit of 9999 keeps the number within the int16_t to which DEFINE and UPDATE cast it
      // when they fill column 8.
      if (pm::TakeNumber(value, 9999, &a->nonUse) != 0) return adm::InvalidArgument(command, value);
      a->haveNonUse = true;
    } else if (Abbrev(keyword, "MIGREQUIRESBKUP", 12)) {
      pm::Upper(value);
      // Here 1 means yes and 2 means no. It is not a 0 or 1 flag, and QUERY decodes it the same
      // way.
      if (Abbrev(value, "YES", 1))
        a->requiresBackup = 1;
      else if (Abbrev(value, "NO", 1))
        a->requiresBackup = 2;
      else
        return adm::InvalidArgument(command, value);
      a->haveBackup = true;
    } else if (Abbrev(keyword, "MIGDESTINATION", 7)) {
      if (!pm::ValidName(value)) return adm::InvalidArgument(command, value);
      int32_t poolId = 0;
      int rc = ssGetPoolId(command->transaction, value, &poolId);
      // A pool that exists but has a negative id is refused as a destination. A name with no pool
      // behind it (SS_POOL_NOT_FOUND) passes without a message, so a class may name a pool that is
      // not defined yet.
      if (rc == 0 && poolId < 0) {
        outTextf(command->outputStream, 1586, command->commandName, value);
        return RC_SYNTAX;
      }
      if (rc == SS_LOCK_REFUSED) return pm::LockRefused(command);
      if (rc != 0 && rc != SS_POOL_NOT_FOUND) {
        outTextf(command->outputStream, 2032, command->commandName);
        return RC_ERROR;
      }
      a->destination = value;
      a->haveDest = true;
    } else {
      return adm::InvalidArgument(command, keyword);
    }
  }
  return RC_OK;
}

// Domain, set ("$$ACTIVE$$" when `temporary` allows it, never "ACTIVE") and
// class rules: 0, or 3 after 1560, 1565, 1585 or 1567.
int Names(admCmdDesc* command, char* domain, char* set, char* mgmtClass, bool temporary) {
  // The set name is folded first because the comparisons below are exact: "active" must become
  // "ACTIVE" to be caught. The domain was folded by the callers.
  StrUpper(set);
  if (!pm::ValidName(domain)) {
    outTextf(command->outputStream, 1560, command->commandName, domain);
    return RC_SYNTAX;
  }
  // DEFINE and UPDATE pass `temporary` as true, COPY and DELETE as false. Even when it is true,
  // the temporary name is accepted only from an administrator session; otherwise it has to pass
  // ValidName like any other set name.
  bool tempOk = temporary && command->descType == ADM_ORIGIN_ADMIN_SESSION && std::strcmp(set, pm::kTempActive) == 0;
  if (!tempOk && !pm::ValidName(set)) {
    outTextf(command->outputStream, 1565, command->commandName, set);
    return RC_SYNTAX;
  }
  // The active set is not edited directly by these commands. This test stands apart from the name
  // rules so that the user gets message 1585 and not the one for a malformed name.
  if (std::strcmp(set, pm::kActive) == 0) {
    outTextf(command->outputStream, 1585, command->commandName);
    return RC_SYNTAX;
  }
  if (!pm::ValidName(mgmtClass)) {
    outTextf(command->outputStream, 1567, command->commandName, mgmtClass);
    return RC_SYNTAX;
  }
  return RC_OK;
}

// An exact, case-sensitive match on the two names that DEFINE and the target of COPY may not use.
// The source of COPY is not tested.
bool Reserved(const char* name) { return std::strcmp(name, "DEFAULT") == 0 || std::strcmp(name, "GRACE_PERIOD") == 0; }

// `count` includes the two command words, so a command with three names passes 5. With `keywords`
// false, a token after the names is reported as extra, even if it is a keyword with a value.
int Positional(admCmdDesc* command, int count, bool keywords) {
  if (command->positionalCount < count) return adm::MissingArgument(command);
  if (command->positionalCount > count) return adm::ExtraArgument(command, command->tokens[count]);
  if (!keywords && command->tokenCount > count) return adm::ExtraArgument(command, command->tokens[count]);
  return RC_OK;
}

// Locks and the domain and set checks: 0, or the command's code.
int Path(admCmdDesc* command, const char* domain, const char* set, const char* mgmtClass, int classMode) {
  tmTxnDesc* t = command->transaction;
  // Locks go from the universe down to the class, and the first refusal stops the chain. With a
  // class name, the set gets only an intent lock and the class gets `classMode`. With a null class
  // name, as COPY passes, the set itself is taken in the stronger SIX mode and `classMode` is
  // ignored.
  if (pm::PmLockUniverse(t, pm::MODE_IX) != 0 || pmLockDomain(t, domain, pm::MODE_IX) != 0 ||
      pm::PmLockPolicySet(t, domain, set, mgmtClass != nullptr ? pm::MODE_IX : pm::MODE_SIX) != 0 ||
      (mgmtClass != nullptr && pm::PmLockMgmtClass(t, domain, set, mgmtClass, classMode) != 0))
    return pm::LockRefused(command);
  // The tests run after the locks, so that what they find still holds when the caller writes. The
  // domain is tested before the set, so a wrong domain name gives 1590 and not a complaint about
  // the set.
  int exists = 0;
  if (pmTestDomain(t, domain, &exists) != 0) {
    outTextf(command->outputStream, 2032, command->commandName);
    return RC_ERROR;
  }
  if (!exists) {
    outTextf(command->outputStream, 1590, command->commandName, domain);
    return RC_NOTFOUND;
  }
  if (pm::PmTestPolicySet(t, domain, set, &exists) != 0) {
    outTextf(command->outputStream, 2032, command->commandName);
    return RC_ERROR;
  }
  if (!exists) {
    outTextf(command->outputStream, 1595, command->commandName, set, domain);
    return RC_NOTFOUND;
  }
  return RC_OK;
}

// Gives PM_ROLLED_BACK its own message, 2185, and leaves the other codes to the common routine.
// Used for failures of id assignment and of copy group cloning.
int AssignFailure(admCmdDesc* command, int rc) {
  if (rc == PM_ROLLED_BACK) {
    outTextf(command->outputStream, 2185, command->commandName);
    return RC_ERROR;
  }
  return pm::RoutineFailure(command, rc);
}

// Fills the date and administrator from column 5 on. The caller supplies the storage for the
// packed date, which has to last until the row is inserted.
void Stamp(admCmdDesc* command, ColumnVector* row, unsigned char* date) { pm::Stamp(row, 5, date, command->adminName); }

// An empty description is stored as a string column with no data, not left untouched. In UPDATE
// this is how DESCRIPTION="" clears the old text.
void PutDescription(ColumnVector& c, const char* description) {
  if (description[0] != '\0') {
    pm::TextCol(c, description);
    return;
  }
  c = ColumnVector{};
  c.type = TB_COL_STRING;
}

// DEFINE and UPDATE MGMTCLASS: the positional words, the domain
// (upper-cased), set and class names of tokens 2 to 4 with the authority
// over the domain and the naming rules checked.
int ClassNames(admCmdDesc* command, char** domain, char** set, char** mgmtClass) {
  // The results point into the command's own tokens, so they live as long as the command does.
  // They are set only when the word count is right.
  int rc = Positional(command, 5, true);
  if (rc != RC_OK) return rc;
  *domain = StrUpper(command->tokens[2]);
  *set = command->tokens[3];
  *mgmtClass = command->tokens[4];
  // Authority comes before the naming rules, so an administrator without rights over the domain
  // gets that answer first, even if the set or class name is also malformed.
  if ((rc = pm::CheckAuthority(command, *domain)) != RC_OK) return rc;
  return Names(command, *domain, *set, *mgmtClass, true);
}

// Opens the class table with the key of `mgmtClass` of `set` of `domain` in
// `row`.
int OpenClassRow(admCmdDesc* command, const char* domain, const char* set, const char* mgmtClass, TableHandle** table,
                 ColumnVector* row) {
  // Fills only the three key columns. Callers pass a zeroed row, and the remaining columns are
  // either set by them or come back from the table.
  int rc = tbOpen(command->transaction, pm::kClasses, table);
  if (rc != TB_OK) return pm::TableFailure(command, __FILE__, __LINE__, 101, rc, pm::kClasses);
  pm::TextCol(row[0], domain);
  pm::TextCol(row[1], set);
  pm::TextCol(row[2], mgmtClass);
  return RC_OK;
}

// Stamps the row with the administrator and now, and inserts it.
int StampAndInsert(admCmdDesc* command, TableHandle* table, ColumnVector* row) {
  // The date buffer belongs to this call, so column 5 of `row` must not be used again after the
  // return.
  unsigned char date[PACKED_DATE_LENGTH];
  Stamp(command, row, date);
  int rc = tbInsert(table, row);
  if (rc != TB_OK) return pm::TableFailure(command, __FILE__, __LINE__, 102, rc, pm::kClasses);
  return RC_OK;
}

}  // namespace

// Checks run from cheap to costly: words, authority and names, the change hook, the reserved
// names, the keywords, then locks and table reads. Nothing is written until all of them have
// passed. Each step that fails has already told the user why, so its code is just passed on.
int pmDefineMgmtClass(admCmdDesc* command) {
  char* domain = nullptr;
  char* set = nullptr;
  char* mgmtClass = nullptr;
  int rc = ClassNames(command, &domain, &set, &mgmtClass);
  if (rc != RC_OK) return rc;
  if ((rc = pm::ChangeHook(command, domain, pm::HOOK_UPDATED, 3200, domain, nullptr, nullptr)) != RC_OK) return rc;
  if (Reserved(mgmtClass)) {
    outTextf(command->outputStream, 1611, command->commandName, mgmtClass);
    return RC_SYNTAX;
  }
  ClassAttributes a;
  if ((rc = TakeAttributes(command, &a)) != RC_OK) return rc;
  if ((rc = Path(command, domain, set, mgmtClass, pm::MODE_SIX)) != RC_OK) return rc;
  int exists = 0;
  if (pm::PmTestMgmtClass(command->transaction, domain, set, mgmtClass, &exists, nullptr) != 0) {
    outTextf(command->outputStream, 2032, command->commandName);
    return RC_ERROR;
  }
  if (exists) {
    outTextf(command->outputStream, 1600, command->commandName, mgmtClass, domain, set);
    return RC_EXISTS;
  }
  // The id is assigned only after the class is known to be new, so a duplicate name does not reach
  // the assignment.
  int32_t mcId = 0;
  if ((rc = pm::AssignMcId(command->transaction, mgmtClass, &mcId)) != 0) return AssignFailure(command, rc);
  TableHandle* table = nullptr;
  ColumnVector row[kClassCols] = {};
  if ((rc = OpenClassRow(command, domain, set, mgmtClass, &table, row)) != RC_OK) return rc;
  pm::IntCol(row[3], mcId);
  // Without the keyword, column 4 stays in its zeroed state. The four columns after it are written
  // every time, from the keyword or from the initial value.
  if (a.haveDescription) PutDescription(row[4], a.description);
  pm::ShortCol(row[7], a.technique);
  pm::ShortCol(row[8], static_cast<int16_t>(a.nonUse));
  pm::ShortCol(row[9], a.requiresBackup);
  pm::TextCol(row[10], a.destination);
  if ((rc = StampAndInsert(command, table, row)) != RC_OK) return rc;
  outTextf(command->outputStream, 1520, mgmtClass, domain, set);
  return RC_OK;
}

// The update is a delete followed by an insert under the same key. The deleted row's contents come
// back in `row`, so columns without a keyword, the class id among them, go back unchanged.
int pmUpdateMgmtClass(admCmdDesc* command) {
  char* domain = nullptr;
  char* set = nullptr;
  char* mgmtClass = nullptr;
  int rc = ClassNames(command, &domain, &set, &mgmtClass);
  if (rc != RC_OK) return rc;
  if ((rc = pm::ChangeHook(command, domain, pm::HOOK_UPDATED, 3206, mgmtClass, domain, nullptr)) != RC_OK) return rc;
  ClassAttributes a;
  if ((rc = TakeAttributes(command, &a)) != RC_OK) return rc;
  // An UPDATE without a single attribute is refused here, before locks are taken and before the
  // row would get a new date and administrator for no change.
  if (!a.Any()) {
    outTextf(command->outputStream, 2031, command->commandName);
    return RC_SYNTAX;
  }
  if ((rc = Path(command, domain, set, mgmtClass, pm::MODE_XIX)) != RC_OK) return rc;
  TableHandle* table = nullptr;
  ColumnVector row[kClassCols] = {};
  if ((rc = OpenClassRow(command, domain, set, mgmtClass, &table, row)) != RC_OK) return rc;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  // The delete also serves as the existence test, so no separate look-up is needed: TB_NOT_FOUND
  // means that there is no such class.
  rc = tbDelete(table, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) {
    outTextf(command->outputStream, 1599, command->commandName, mgmtClass, domain, set);
    return RC_NOTFOUND;
  }
  if (rc != TB_OK) return pm::TableFailure(command, __FILE__, __LINE__, 104, rc, pm::kClasses);
  // This must come before the keywords are applied. If such a row gets AUTOMIGNONUSE=30 only,
  // columns 7 to 10 end as 3, 30, 1 and the default pool; in the reverse order the 30 would be
  // overwritten with 0.
  if (row[7].type == 0) {  // a row from before the space-management columns
    pm::ShortCol(row[7], 3);
    pm::ShortCol(row[8], 0);
    pm::ShortCol(row[9], 1);
    pm::TextCol(row[10], pm::kSpaceMgPool);
  }
  if (a.haveDescription) PutDescription(row[4], a.description);
  if (a.haveTechnique) pm::ShortCol(row[7], a.technique);
  if (a.haveNonUse) pm::ShortCol(row[8], static_cast<int16_t>(a.nonUse));
  if (a.haveBackup) pm::ShortCol(row[9], a.requiresBackup);
  if (a.haveDest) pm::TextCol(row[10], a.destination);
  if ((rc = StampAndInsert(command, table, row)) != RC_OK) return rc;
  outTextf(command->outputStream, 1522, mgmtClass, domain, set);
  return RC_OK;
}

// Copies a class within one policy set, with its copy groups, under a new name and a new id. The
// other columns keep the source's values, except for the date and administrator, which show who
// made the copy and when.
int pmCopyMgmtClass(admCmdDesc* command) {
  int rc = Positional(command, 6, false);
  if (rc != RC_OK) return rc;
  char* domain = StrUpper(command->tokens[2]);
  char* set = command->tokens[3];
  char* from = command->tokens[4];
  char* to = command->tokens[5];
  if ((rc = pm::CheckAuthority(command, domain)) != RC_OK) return rc;
  if ((rc = Names(command, domain, set, from, false)) != RC_OK) return rc;
  if (!pm::ValidName(to)) {
    outTextf(command->outputStream, 1567, command->commandName, to);
    return RC_SYNTAX;
  }
  if ((rc = pm::ChangeHook(command, domain, pm::HOOK_UPDATED, 3200, domain, nullptr, nullptr)) != RC_OK) return rc;
  if (Reserved(to)) {
    outTextf(command->outputStream, 1611, command->commandName, to);
    return RC_SYNTAX;
  }
  // The null class name makes Path lock the whole set, which covers both the source and the target
  // class.
  if ((rc = Path(command, domain, set, nullptr, 0)) != RC_OK) return rc;
  TableHandle* table = nullptr;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[kClassCols] = {};
  if ((rc = OpenClassRow(command, domain, set, to, &table, row)) != RC_OK) return rc;
  // The target is looked up before the source. Copying an existing class onto its own name
  // therefore ends here with 1600, and so does a command whose source is missing while its target
  // exists.
  rc = tbFetch(table, row, buffer, sizeof buffer);
  if (rc == TB_OK) {
    outTextf(command->outputStream, 1600, command->commandName, to, domain, set);
    return RC_EXISTS;
  }
  if (rc != TB_NOT_FOUND) return pm::TableFailure(command, __FILE__, __LINE__, 106, rc, pm::kClasses);
  // The row still holds the key of the target, so it is emptied before it is used for the source.
  for (ColumnVector& c : row) pm::NullCol(c);
  pm::TextCol(row[0], domain);
  pm::TextCol(row[1], set);
  pm::TextCol(row[2], from);
  rc = tbFetch(table, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) {
    outTextf(command->outputStream, 1599, command->commandName, from, domain, set);
    return RC_NOTFOUND;
  }
  if (rc != TB_OK) return pm::TableFailure(command, __FILE__, __LINE__, 106, rc, pm::kClasses);
  int32_t mcId = 0;
  if ((rc = pm::AssignMcId(command->transaction, to, &mcId)) != 0) return AssignFailure(command, rc);
  // From here on the fetched source row becomes the target row: only the name, the id and the
  // stamp differ when it is inserted.
  pm::TextCol(row[2], to);
  pm::IntCol(row[3], mcId);
  if ((rc = StampAndInsert(command, table, row)) != RC_OK) return rc;
  // The class row is inserted first, then the copy groups are cloned to it. Source and target
  // share the domain and set, so those two are passed twice.
  rc = pm::PmCloneCopyGroups(command->transaction, domain, set, from, domain, set, to, command->adminName);
  if (rc != 0) return AssignFailure(command, rc);
  outTextf(command->outputStream, 1523, from, to, domain, set);
  return RC_OK;
}

// Unlike DEFINE and UPDATE, this command takes no locks and makes no existence test itself; a
// missing domain, set or class shows up as a return code of PmDelMgmtClass.
int pmDeleteMgmtClass(admCmdDesc* command) {
  if (command->positionalCount < 5) return adm::MissingArgument(command);
  if (command->tokenCount > 5) return adm::ExtraArgument(command, command->tokens[5]);
  char* domain = StrUpper(command->tokens[2]);
  char* set = command->tokens[3];
  char* mgmtClass = command->tokens[4];
  int rc = pm::CheckAuthority(command, domain);
  if (rc != RC_OK) return rc;
  if ((rc = Names(command, domain, set, mgmtClass, false)) != RC_OK) return rc;
  int inProfile = 0;
  if ((rc = pm::ChangeHook(command, domain, pm::HOOK_UPDATED, 3205, mgmtClass, domain, &inProfile)) != RC_OK)
    return rc;
  // `inProfile` was filled by the change hook and is passed on to the confirmation. When
  // confirmation is asked for, the command ends with RC_PROMPTED and nothing has been deleted.
  if (pm::ConfirmationPass(command, inProfile)) return RC_PROMPTED;
  rc = pm::PmDelMgmtClass(command->transaction, domain, set, mgmtClass);
  switch (rc) {
    case 0:
      outTextf(command->outputStream, 1521, mgmtClass, domain, set);
      return RC_OK;
    // These three codes say that part of the path is missing; MissingPath picks the message from
    // the code.
    case 1:
    case 2:
    case 12:
      return pm::MissingPath(command, rc, domain, set, mgmtClass);
    default:
      return pm::RoutineFailure(command, rc);
  }
}

// Scans the whole class table and filters by three patterns (domain, set, class). For each match
// it also reads the set's row, because whether a class is the default is recorded there and not in
// the class row.
int pmQueryMgmtClass(admCmdDesc* command) {
  if (command->positionalCount >= 6) return adm::ExtraArgument(command, command->tokens[5]);
  char patterns[3][PM_NAME_SIZE];
  // The messages for a pattern that is too long, in the order of the patterns.
  static const int kTooLong[3] = {1560, 1565, 1567};
  pm::QueryFormat format = pm::FORMAT_STANDARD;
  int rc = pm::TakePatterns(command, 3, kTooLong, patterns);
  if (rc == RC_OK) rc = pm::TakeQueryKeywords(command, false, &format);
  if (rc != RC_OK) return rc;
  TableHandle* table = nullptr;
  TableHandle* sets = nullptr;
  rc = tbOpen(command->transaction, pm::kClasses, &table);
  if (rc != TB_OK) return pm::TableFailure(command, __FILE__, __LINE__, 101, rc, pm::kClasses);
  if ((rc = tbOpen(command->transaction, pm::kSets, &sets)) != TB_OK)
    return pm::TableFailure(command, __FILE__, __LINE__, 101, rc, pm::kSets);
  // No bounds are given, so the scan covers every class row and the patterns do all the selection.
  if ((rc = tbSearchBounds(table, nullptr, 0, 0, nullptr, 0, 0)) != TB_OK)
    return pm::TableFailure(command, __FILE__, __LINE__, 105, rc, pm::kClasses);
  OutputStream* out = command->outputStream;
  bool detailed = format != pm::FORMAT_STANDARD;
  bool gui = format == pm::FORMAT_GUI;
  int rows = 0;
  ColumnVector row[kClassCols] = {};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  while ((rc = tbFetchNext(table, row, buffer, sizeof buffer)) == TB_OK) {
    char name[3][PM_NAME_SIZE];
    bool skip = false;
    // Stops at the first name that cannot be read or does not match, so the later names may be
    // unset when `skip` is true.
    for (int i = 0; i < 3 && !skip; ++i) {
      skip = pm::TakeText(row[i], name[i], PM_NAME_SIZE) != 0 ||
             !Match(name[i], static_cast<int>(std::strlen(name[i])), patterns[i],
                    static_cast<int>(std::strlen(patterns[i])));
    }
    if (skip) continue;
    ColumnVector set[kSetCols] = {};
    pm::TextCol(set[0], name[0]);
    pm::TextCol(set[1], name[1]);
    unsigned char setBuffer[TB_ROW_BUFFER_SIZE];
    // A class row without its set row means that the tables disagree, so the query ends with an
    // error, even if earlier rows were already written.
    if (tbFetch(sets, set, setBuffer, sizeof setBuffer) != TB_OK) {
      OUT_DIAG("Policy Set %.*s %.*s Not found, internal error in QUERY MGMTCLAS.~", PM_NAME_MAX, name[0],
               PM_NAME_MAX, name[1]);
      return RC_ERROR;
    }
    char defMc[PM_NAME_SIZE], descr[PM_DESCR_SIZE], dest[PM_NAME_SIZE], admin[PM_NAME_SIZE * 3];
    // A set without a readable default class gives an empty string, which equals no class name, so
    // its classes show as not default.
    if (pm::TakeText(set[3], defMc, sizeof defMc) != 0) defMc[0] = '\0';
    bool isDefault = std::strcmp(defMc, name[2]) == 0;
    if (pm::TakeText(row[4], descr, sizeof descr) != 0) descr[0] = '\0';
    // Rows without the destination column show the default pool, the same value that UPDATE fills
    // in for them.
    if (pm::TakeText(row[10], dest, sizeof dest) != 0 || row[10].type == 0) std::strcpy(dest, pm::kSpaceMgPool);
    if (pm::TakeText(row[6], admin, sizeof admin) != 0) admin[0] = '\0';
    // The heading is written with the first match, so a query that finds nothing starts no table.
    if (rows++ == 0) {
      // The count must equal the outTabColumn calls that follow. Standard has 5 columns; detailed
      // adds 7 and makes 12; the GUI format adds a number beside each of the three coded columns
      // and makes 15.
      outBeginTable(out, detailed ? (gui ? 15 : 12) : 5);
      outTabColumn(out, 9, 0, 23230);
      outTabColumn(out, 9, 0, 23240);
      outTabColumn(out, 9, 0, 23242);
      outTabColumn(out, 9, 0, 23243);
      if (gui) outTabColumn(out, 9, 0, 23244);
      outTabColumn(out, 24, 0, 23236);
      if (detailed) {
        outTabColumn(out, 12, 0, 23224);
        if (gui) outTabColumn(out, 12, 0, 23225);
        outTabColumn(out, 4, 0, 23226);
        outTabColumn(out, 3, 0, 23227);
        if (gui) outTabColumn(out, 3, 0, 23228);
        outTabColumn(out, 12, 0, 23229);
        outTabColumn(out, 12, 0, 23187);
        outTabColumn(out, 10, 2, 23188);
        outTabColumn(out, 20, 0, 25173);
      }
    }
    // The running index keeps values under their headings, so each output below must follow the
    // heading order and repeat the same `gui` and `detailed` conditions. In the GUI format the
    // description is column 5, otherwise column 4.
    int c = 0;
    for (int i = 0; i < 3; ++i) pm::TabText(out, c++, name[i]);
    outTabText(out, c++, isDefault ? 23401 : 23402);
    if (gui) outTabInt(out, c++, isDefault ? 1 : 0);
    pm::TabText(out, c++, descr);
    if (!detailed) continue;
    // The fallback values here and for columns 8 and 9 (3, 0 and 1) match the initial values of
    // ClassAttributes, so a row without these columns reads like a class defined without the
    // keywords.
    int32_t technique = tbIntColumn(row[7], 3);
    outTabText(out, c++, technique == 1 ? 23620 : technique == 2 ? 23500 : technique == 3 ? 23621 : 23400);
    // The GUI number is not the stored code: 1, 2 and 3 become 0, 1 and 2, and -9999 marks an
    // unknown code.
    if (gui) outTabInt(out, c++, technique == 1 ? 0 : technique == 2 ? 1 : technique == 3 ? 2 : -9999);
    outTabInt(out, c++, tbIntColumn(row[8], 0));
    int32_t backup = tbIntColumn(row[9], 1);
    outTabText(out, c++, backup == 1 ? 23401 : backup == 2 ? 23402 : 23400);
    if (gui) outTabInt(out, c++, backup == 1 ? 1 : backup == 2 ? 0 : -9999);
    pm::TabText(out, c++, dest);
    pm::TabText(out, c++, admin);
    pm::TabDateTime(out, c++, pm::TakeDate(row[5]));
    pm::TabProfiles(command, c++, name[0]);
  }
  // `rc` is whatever ended the fetch loop, so EndQuery can tell the normal end from a table
  // failure, and `rows` tells it whether anything matched.
  return pm::EndQuery(command, rc, rows, pm::kClasses);
}
