// The policy set commands: DEFINE, UPDATE, COPY, DELETE and QUERY POLICYSET
// and ASSIGN DEFMGMTCLASS.
#include <cstring>

#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/wildcard.h"
#include "policy/pm_cmd.h"

namespace {

// Turns parsed policy set commands into changes to, or listings of, the table pm::kSets. A
// changing command stops at the first refusal on its way through token count, authority, naming
// rules and change hook, and then reaches the rows. DEFINE, UPDATE, COPY and ASSIGN take locks,
// confirm the domain and end in one shared stamp-and-insert step, while DELETE leaves the removal
// to pm::PmDelPolicySet. QUERY changes nothing and prints the rows that match two name patterns.
constexpr int kSetCols = 11;

// Domain name rule: 0, or 3 after 1560.
int DomainRule(admCmdDesc* command, char* name) {
  if (pm::ValidName(name)) return RC_OK;
  outTextf(command->outputStream, 1560, command->commandName, name);
  return RC_SYNTAX;
}

// Set name rule: "$$ACTIVE$$" passes when `temporary` allows it and the
// command came from an administrative session (or an import); "ACTIVE" is
// refused with 1585 unless `activeOk`.
int SetRule(admCmdDesc* command, char* name, bool temporary, bool activeOk) {
  // Folding to upper case comes first because the strcmp calls below are case-sensitive: "active"
  // must be caught as "ACTIVE" too.
  StrUpper(name);
  bool tempOk = temporary && command->descType == ADM_ORIGIN_ADMIN_SESSION && std::strcmp(name, pm::kTempActive) == 0;
  if (!tempOk && !pm::ValidName(name)) {
    outTextf(command->outputStream, 1565, command->commandName, name);
    return RC_SYNTAX;
  }
  if (!activeOk && std::strcmp(name, pm::kActive) == 0) {
    outTextf(command->outputStream, 1585, command->commandName);
    return RC_SYNTAX;
  }
  return RC_OK;
}

// `count` includes the two command words, so DEFINE POLICYSET with a domain and a set is 4. The
// token blamed is tokens[count], the first one past the expected positionals. With `keywords`
// false, a keyword there is refused as well.
int Positional(admCmdDesc* command, int count, bool keywords) {
  if (command->positionalCount < count) return adm::MissingArgument(command);
  if (command->positionalCount > count) return adm::ExtraArgument(command, command->tokens[count]);
  if (!keywords && command->tokenCount > count) return adm::ExtraArgument(command, command->tokens[count]);
  return RC_OK;
}

// The DESCRIPTION keyword (the only one): 0 with it in *description (null
// when not given), or 3.
int TakeDescription(admCmdDesc* command, const char** description) {
  *description = nullptr;
  // Keyword tokens follow the positional ones, so the scan starts at positionalCount. A repeated
  // DESCRIPTION is accepted and the last value wins.
  for (int i = command->positionalCount; i < command->tokenCount; ++i) {
    char* keyword = pm::Upper(command->tokens[i]);
    // A keyword without a value is refused like an unknown one. DESCRIPTION with an empty value
    // passes, and callers treat it differently from no DESCRIPTION.
    if (command->values[i] == nullptr || !Abbrev(keyword, "DESCRIPTION", 4)) return adm::InvalidArgument(command, keyword);
    if (std::strlen(command->values[i]) > PM_DESCR_MAX) {
      outTextf(command->outputStream, 1566, command->commandName, PM_DESCR_MAX);
      return RC_SYNTAX;
    }
    *description = command->values[i];
  }
  return RC_OK;
}

// Locks go from the widest scope to the narrowest, and the || chain stops at the first refusal.
// Keep this order, since taking the same locks in another order invites deadlock. A null `set`
// skips the last step, as COPY does.
int Locks(admCmdDesc* command, const char* domain, int domainMode, const char* set, int setMode) {
  if (pm::PmLockUniverse(command->transaction, pm::MODE_IX) != 0 ||
      pmLockDomain(command->transaction, domain, domainMode) != 0 ||
      (set != nullptr && pm::PmLockPolicySet(command->transaction, domain, set, setMode) != 0))
    return pm::LockRefused(command);
  return RC_OK;
}

// 0 when the domain exists, else 11 after 1590 (or 4 after 101).
int DomainExists(admCmdDesc* command, const char* domain) {
  int exists = 0;
  if (pmTestDomain(command->transaction, domain, &exists) != 0) {
    outTextf(command->outputStream, 2032, command->commandName);
    return RC_ERROR;
  }
  if (exists) return RC_OK;
  outTextf(command->outputStream, 1590, command->commandName, domain);
  return RC_NOTFOUND;
}

int SetNotFound(admCmdDesc* command, const char* set, const char* domain) {
  outTextf(command->outputStream, 1595, command->commandName, set, domain);
  return RC_NOTFOUND;
}

void EmptyText(ColumnVector& c) {
  c = ColumnVector{};
  c.type = TB_COL_STRING;
}

// The description column: an empty text for an empty description.
void DescriptionCol(ColumnVector& c, const char* description) {
  if (description[0] == '\0')
    EmptyText(c);
  else
    pm::TextCol(c, description);
}

// The domain (upper-cased) and set names of tokens 2 and 3, with the
// authority over the domain and the naming rules of both checked.
int TakeDomainAndSet(admCmdDesc* command, char** domain, char** set) {
  *domain = command->tokens[2];
  *set = command->tokens[3];
  StrUpper(*domain);
  int rc = pm::CheckAuthority(command, *domain);
  if (rc != RC_OK) return rc;
  if ((rc = DomainRule(command, *domain)) != RC_OK) return rc;
  // These flags let the temporary name through but refuse "ACTIVE", so DEFINE, UPDATE, DELETE and
  // ASSIGN can't name the active set.
  return SetRule(command, *set, true, false);
}

// Opens the policy set table with the key of `set` of `domain` in `row`.
int OpenSetRow(admCmdDesc* command, const char* domain, const char* set, TableHandle** table, ColumnVector* row) {
  // The caller can fetch or delete by this key at once. TextCol keeps the pointers it is given, so
  // `domain` and `set` must stay valid as long as `row` is used.
  int rc = tbOpen(command->transaction, pm::kSets, table);
  if (rc != TB_OK) return pm::TableFailure(command, __FILE__, __LINE__, 101, rc, pm::kSets);
  pm::TextCol(row[0], domain);
  pm::TextCol(row[1], set);
  return RC_OK;
}

// Stamps the row with the administrator and now, and inserts it.
int StampAndInsert(admCmdDesc* command, TableHandle* table, ColumnVector* row) {
  // The bytes of the date live in this array, so the insert has to happen before the function
  // returns.
  unsigned char date[PACKED_DATE_LENGTH];
  pm::Stamp(row, 5, date, command->adminName);
  int rc = tbInsert(table, row);
  if (rc != TB_OK) return pm::TableFailure(command, __FILE__, __LINE__, 102, rc, pm::kSets);
  return RC_OK;
}

}  // namespace

int pmDefinePolicySet(admCmdDesc* command) {
  int rc = Positional(command, 4, true);
  if (rc != RC_OK) return rc;
  char* domain = nullptr;
  char* set = nullptr;
  if ((rc = TakeDomainAndSet(command, &domain, &set)) != RC_OK) return rc;
  if ((rc = pm::ChangeHook(command, domain, pm::HOOK_UPDATED, 3200, domain, nullptr, nullptr)) != RC_OK) return rc;
  const char* description = nullptr;
  if ((rc = TakeDescription(command, &description)) != RC_OK) return rc;
  if ((rc = Locks(command, domain, pm::MODE_IX, set, pm::MODE_SIX)) != RC_OK) return rc;
  if ((rc = DomainExists(command, domain)) != RC_OK) return rc;
  TableHandle* table = nullptr;
  ColumnVector row[kSetCols] = {};
  if ((rc = OpenSetRow(command, domain, set, &table, row)) != RC_OK) return rc;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbFetch(table, row, buffer, sizeof buffer);
  if (rc == TB_OK) {
    outTextf(command->outputStream, 1596, command->commandName, set, domain);
    return RC_EXISTS;
  }
  if (rc != TB_NOT_FOUND) return pm::TableFailure(command, __FILE__, __LINE__, 106, rc, pm::kSets);
  // The array served as search key and fetch target, so it is cleared before it becomes the new
  // row. Columns not set below go in as null.
  for (ColumnVector& c : row) pm::NullCol(c);
  pm::TextCol(row[0], domain);
  pm::TextCol(row[1], set);
  if (description != nullptr) DescriptionCol(row[2], description);
  if ((rc = StampAndInsert(command, table, row)) != RC_OK) return rc;
  outTextf(command->outputStream, 1510, set, domain);
  return RC_OK;
}

// UPDATE POLICYSET and ASSIGN DEFMGMTCLASS: read-and-delete the set row,
// change it, insert it again.
namespace {

// Exactly one of `description` and `defaultClass` is non-null, and it selects the lock mode, the
// column changed and the closing message. UPDATE passes a description, ASSIGN a class.
int RewriteSet(admCmdDesc* command, const char* domain, const char* set, const char* description,
               const char* defaultClass) {
  int rc = Locks(command, domain, pm::MODE_IX, set, defaultClass != nullptr ? pm::MODE_SIX : pm::MODE_XIX);
  if (rc != RC_OK) return rc;
  if ((rc = DomainExists(command, domain)) != RC_OK) return rc;
  TableHandle* table = nullptr;
  ColumnVector row[kSetCols] = {};
  if ((rc = OpenSetRow(command, domain, set, &table, row)) != RC_OK) return rc;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  // The delete also returns the old columns in `row`, so those not changed below go back unaltered
  // with the insert. `buffer` must stay in scope until then.
  rc = tbDelete(table, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return SetNotFound(command, set, domain);
  if (rc != TB_OK) return pm::TableFailure(command, __FILE__, __LINE__, 104, rc, pm::kSets);
  if (defaultClass != nullptr) {
    int exists = 0;
    // The class must exist in this very set of this domain; a class of the same name in another
    // set doesn't count. A failed lookup gives 2032, an absent class 1599.
    if (pm::PmTestMgmtClass(command->transaction, domain, set, defaultClass, &exists, nullptr) != 0) {
      outTextf(command->outputStream, 2032, command->commandName);
      return RC_ERROR;
    }
    if (!exists) {
      outTextf(command->outputStream, 1599, command->commandName, defaultClass, domain, set);
      return RC_NOTFOUND;
    }
    pm::TextCol(row[3], defaultClass);
  } else {
    DescriptionCol(row[2], description);
    // An update drops the value of column 4, as COPY does for the new set, while assigning a
    // default class keeps it.
    pm::NullCol(row[4]);
  }
  if ((rc = StampAndInsert(command, table, row)) != RC_OK) return rc;
  if (defaultClass != nullptr)
    outTextf(command->outputStream, 1538, defaultClass, domain, set);
  else
    outTextf(command->outputStream, 1512, set, domain);
  return RC_OK;
}

}  // namespace

int pmUpdatePolicySet(admCmdDesc* command) {
  int rc = Positional(command, 4, true);
  if (rc != RC_OK) return rc;
  char* domain = nullptr;
  char* set = nullptr;
  if ((rc = TakeDomainAndSet(command, &domain, &set)) != RC_OK) return rc;
  if ((rc = pm::ChangeHook(command, domain, pm::HOOK_UPDATED, 3204, set, domain, nullptr)) != RC_OK) return rc;
  const char* description = nullptr;
  if ((rc = TakeDescription(command, &description)) != RC_OK) return rc;
  // DESCRIPTION is the one thing this command lets the user change, so leaving it out is an error.
  // An empty description is not null and passes, which is how a description is blanked.
  if (description == nullptr) {
    outTextf(command->outputStream, 2031, command->commandName);
    return RC_SYNTAX;
  }
  return RewriteSet(command, domain, set, description, nullptr);
}

int pmAssignDefMgmtClass(admCmdDesc* command) {
  int rc = Positional(command, 5, false);
  if (rc != RC_OK) return rc;
  char* domain = nullptr;
  char* set = nullptr;
  char* mgmtClass = command->tokens[4];
  if ((rc = TakeDomainAndSet(command, &domain, &set)) != RC_OK) return rc;
  if (!pm::ValidName(mgmtClass)) {
    outTextf(command->outputStream, 1567, command->commandName, mgmtClass);
    return RC_SYNTAX;
  }
  if ((rc = pm::ChangeHook(command, domain, pm::HOOK_UPDATED, 3200, domain, nullptr, nullptr)) != RC_OK) return rc;
  return RewriteSet(command, domain, set, nullptr, mgmtClass);
}

int pmCopyPolicySet(admCmdDesc* command) {
  int rc = Positional(command, 5, false);
  if (rc != RC_OK) return rc;
  char* domain = command->tokens[2];
  char* from = command->tokens[3];
  char* to = command->tokens[4];
  StrUpper(domain);
  if ((rc = pm::CheckAuthority(command, domain)) != RC_OK) return rc;
  if ((rc = DomainRule(command, domain)) != RC_OK) return rc;
  // The active set may be copied from but not copied to, hence `activeOk` is true for the source
  // alone. Neither name gets the exception for the temporary set.
  if ((rc = SetRule(command, from, false, true)) != RC_OK) return rc;
  if ((rc = SetRule(command, to, false, false)) != RC_OK) return rc;
  if ((rc = pm::ChangeHook(command, domain, pm::HOOK_UPDATED, 3200, domain, nullptr, nullptr)) != RC_OK) return rc;
  // No set lock is requested; instead the domain is locked in SIX mode, stronger than the IX that
  // DEFINE combines with a set lock.
  if ((rc = Locks(command, domain, pm::MODE_SIX, nullptr, 0)) != RC_OK) return rc;
  if ((rc = DomainExists(command, domain)) != RC_OK) return rc;
  TableHandle* table = nullptr;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[kSetCols] = {};
  // The target is looked up before the source. Copying an existing set onto itself therefore ends
  // in 1596, and with both sets missing the message is 1595 for the source.
  if ((rc = OpenSetRow(command, domain, to, &table, row)) != RC_OK) return rc;
  rc = tbFetch(table, row, buffer, sizeof buffer);
  if (rc == TB_OK) {
    outTextf(command->outputStream, 1596, command->commandName, to, domain);
    return RC_EXISTS;
  }
  if (rc != TB_NOT_FOUND) return pm::TableFailure(command, __FILE__, __LINE__, 106, rc, pm::kSets);
  for (ColumnVector& c : row) pm::NullCol(c);
  pm::TextCol(row[0], domain);
  pm::TextCol(row[1], from);
  rc = tbFetch(table, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return SetNotFound(command, from, domain);
  if (rc != TB_OK) return pm::TableFailure(command, __FILE__, __LINE__, 106, rc, pm::kSets);
  // The fetched source row becomes the target row by changing its name. Description and default
  // class travel along, while column 4 is cleared.
  pm::TextCol(row[1], to);
  pm::NullCol(row[4]);
  if ((rc = StampAndInsert(command, table, row)) != RC_OK) return rc;
  // The classes are cloned after the new set row is in, still in the same transaction.
  rc = pm::PmCloneMgmtClasses(command->transaction, domain, from, domain, to, command->adminName);
  if (rc == PM_ROLLED_BACK) {
    outTextf(command->outputStream, 2185, command->commandName);
    return RC_ERROR;
  }
  if (rc != 0) return pm::RoutineFailure(command, rc);
  outTextf(command->outputStream, 1513, from, to, domain);
  return RC_OK;
}

int pmDeletePolicySet(admCmdDesc* command) {
  if (command->positionalCount < 4) return adm::MissingArgument(command);
  if (command->tokenCount > 4) return adm::ExtraArgument(command, command->tokens[4]);
  char* domain = nullptr;
  char* set = nullptr;
  int rc = TakeDomainAndSet(command, &domain, &set);
  if (rc != RC_OK) return rc;
  int inProfile = 0;
  // The hook is given `inProfile` to fill and the confirmation step below reads it, so the two
  // can't change places.
  if ((rc = pm::ChangeHook(command, domain, pm::HOOK_UPDATED, 3203, set, domain, &inProfile)) != RC_OK) return rc;
  if (pm::ConfirmationPass(command, inProfile)) return RC_PROMPTED;
  // Unlike the other changing commands, this one takes no locks and makes no existence test of its
  // own. The result code tells what was absent: 1 the domain, 2 the set.
  rc = pm::PmDelPolicySet(command->transaction, domain, set);
  switch (rc) {
    case 0:
      outTextf(command->outputStream, 1511, set, domain);
      return RC_OK;
    case 1:
      outTextf(command->outputStream, 1590, command->commandName, domain);
      return RC_NOTFOUND;
    case 2:
      return SetNotFound(command, set, domain);
    default:
      return pm::RoutineFailure(command, rc);
  }
}

int pmQueryPolicySet(admCmdDesc* command) {
  if (command->positionalCount >= 5) return adm::ExtraArgument(command, command->tokens[4]);
  char patterns[2][PM_NAME_SIZE];
  static const int kTooLong[2] = {1560, 1565};
  pm::QueryFormat format = pm::FORMAT_STANDARD;
  int rc = pm::TakePatterns(command, 2, kTooLong, patterns);
  if (rc == RC_OK) rc = pm::TakeQueryKeywords(command, false, &format);
  if (rc != RC_OK) return rc;
  TableHandle* table = nullptr;
  rc = tbOpen(command->transaction, pm::kSets, &table);
  if (rc != TB_OK) return pm::TableFailure(command, __FILE__, __LINE__, 101, rc, pm::kSets);
  if ((rc = tbSearchBounds(table, nullptr, 0, 0, nullptr, 0, 0)) != TB_OK)
    return pm::TableFailure(command, __FILE__, __LINE__, 105, rc, pm::kSets);
  OutputStream* out = command->outputStream;
  int rows = 0;
  ColumnVector row[kSetCols] = {};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  while ((rc = tbFetchNext(table, row, buffer, sizeof buffer)) == TB_OK) {
    char domain[PM_NAME_SIZE], set[PM_NAME_SIZE], defMc[PM_NAME_SIZE], admin[PM_NAME_SIZE * 3];
    char descr[PM_DESCR_SIZE];
    if (pm::TakeText(row[0], domain, sizeof domain) != 0 || pm::TakeText(row[1], set, sizeof set) != 0) continue;
    if (!Match(domain, static_cast<int>(std::strlen(domain)), patterns[0], static_cast<int>(std::strlen(patterns[0]))) ||
        !Match(set, static_cast<int>(std::strlen(set)), patterns[1], static_cast<int>(std::strlen(patterns[1]))))
      continue;
    if (pm::TakeText(row[3], defMc, sizeof defMc) != 0) defMc[0] = '\0';
    if (pm::TakeText(row[2], descr, sizeof descr) != 0) descr[0] = '\0';
    if (pm::TakeText(row[6], admin, sizeof admin) != 0) admin[0] = '\0';
    PackedDate changed = pm::TakeDate(row[5]);
    int state = 0;
    // This format alone needs the domain row, fetched anew for each set that matches. Its column 3
    // names the set last activated.
    if (format == pm::FORMAT_GUI) {
      TableHandle* domains = nullptr;
      ColumnVector d[17] = {};
      pm::TextCol(d[0], domain);
      unsigned char dbuf[TB_ROW_BUFFER_SIZE];
      int drc = tbOpen(command->transaction, pm::kDomains, &domains);
      if (drc == TB_OK) drc = tbFetch(domains, d, dbuf, sizeof dbuf);
      if (drc != TB_OK) {
        outTextf(out, 106, __FILE__, __LINE__, drc, pm::kDomains);
        return RC_ERROR;
      }
      char last[PM_NAME_SIZE];
      if (pm::TakeText(d[3], last, sizeof last) != 0) last[0] = '\0';
      // 2 marks the set last activated, 1 the set named "ACTIVE", 0 the rest. With STANDARD last
      // activated, the sets STANDARD, ACTIVE and TEST give 2, 1 and 0.
      state = std::strcmp(last, set) == 0 ? 2 : std::strcmp(set, pm::kActive) == 0 ? 1 : 0;
    }
    // The heading waits for the first match, so a query without matches starts no table. The
    // counts 4, 5 and 7 must equal the number of outTabColumn calls made for the same format.
    if (rows++ == 0) {
      if (format == pm::FORMAT_STANDARD) {
        outBeginTable(out, 4);
      } else if (format == pm::FORMAT_GUI) {
        outBeginTable(out, 5);
      } else {
        outBeginTable(out, 7);
      }
      outTabColumn(out, 9, 0, 23230);
      outTabColumn(out, 9, 0, 23240);
      if (format == pm::FORMAT_GUI) outTabColumn(out, 9, 0, 23265);
      outTabColumn(out, 9, 0, 29220);  // 23241 is the text of a missing class
      outTabColumn(out, 24, 0, 23236);
      if (format == pm::FORMAT_DETAILED) {
        outTabColumn(out, 12, 0, 23187);
        outTabColumn(out, 10, 2, 23188);
        outTabColumn(out, 20, 0, 25173);
      }
    }
    // A running index keeps the cells in step with the headings: the class is column 2 normally
    // but 3 in the GUI format, where the state comes before it.
    int c = 0;
    pm::TabText(out, c++, domain);
    pm::TabText(out, c++, set);
    if (format == pm::FORMAT_GUI) outTabInt(out, c++, state);
    pm::TabText(out, c++, defMc);
    pm::TabText(out, c++, descr);
    if (format == pm::FORMAT_DETAILED) {
      pm::TabText(out, c++, admin);
      pm::TabDateTime(out, c++, changed);
      pm::TabProfiles(command, c++, domain);
    }
  }
  // The loop leaves `rc` at the code that stopped it, so the end of the table and a failure both
  // arrive here.
  return pm::EndQuery(command, rc, rows, pm::kSets);
}
