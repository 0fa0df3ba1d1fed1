// ACTIVATE and VALIDATE POLICYSET: the checks of a set before it goes into
// force, and its activation as the domain's "ACTIVE" copy.
#include <cstring>

#include "kernel/out.h"
#include "kernel/strutil.h"
#include "policy/pm_cmd.h"

namespace {

constexpr int kSetCols = 11;
constexpr int kDomainCols = 17;

// Whether class (d, s, c) has a copy group of `copyType`: 0 with the
// answer, or 10 after a diagnostic.
int HasGroup(tmTxnDesc* txn, const char* d, const char* s, const char* c, int16_t copyType, int* has) {
  *has = 0;
  TableHandle* table = nullptr;
  int rc = tbOpen(txn, pm::kGroups, &table);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, pm::kGroups);
    return PM_FAILED;
  }
  ColumnVector row[22] = {};
  pm::TextCol(row[0], d);
  pm::TextCol(row[1], s);
  pm::TextCol(row[2], c);
  pm::ShortCol(row[3], copyType);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbAbbrev(table, row, 4, buffer, sizeof buffer);
  if (rc == TB_OK) *has = 1;
  else if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, pm::kGroups);
    return PM_FAILED;
  }
  return 0;
}

// The steps both commands share: syntax, authority, hook, locks and the
// checks of the set. 0 with the set row in `row` (texts in `buffer`), or
// the command's code.
int CheckSet(admCmdDesc* command, char** domainOut, char** setOut, ColumnVector* row, unsigned char* buffer) {
  if (command->positionalCount < 4) return adm::MissingArgument(command);
  if (command->tokenCount > 4) return adm::ExtraArgument(command, command->tokens[4]);
  char* domain = command->tokens[2];
  char* set = command->tokens[3];
  StrUpper(domain);
  StrUpper(set);
  int rc = pm::CheckAuthority(command, domain);
  if (rc != RC_OK) return rc;
  if (!pm::ValidName(domain)) {
    outTextf(command->outputStream, 1560, command->commandName, domain);
    return RC_SYNTAX;
  }
  bool temporary = command->descType == ADM_ORIGIN_ADMIN_SESSION && std::strcmp(set, pm::kTempActive) == 0;
  if (!temporary && !pm::ValidName(set)) {
    outTextf(command->outputStream, 1565, command->commandName, set);
    return RC_SYNTAX;
  }
  if (std::strcmp(set, pm::kActive) == 0) {
    outTextf(command->outputStream, 1585, command->commandName);
    return RC_SYNTAX;
  }
  // A managed server receives a domain's sets without its "ACTIVE" set and
  // builds its own: activation is not refused for a managed domain (no
  // managed message).
  if ((rc = pm::ChangeHook(command, domain, pm::HOOK_UPDATED, 0, domain, nullptr, nullptr)) != RC_OK) return rc;
  if (pm::PmLockUniverse(command->transaction, pm::MODE_IX) != 0 ||
      pmLockDomain(command->transaction, domain, pm::MODE_X) != 0)
    return pm::LockRefused(command);
  int exists = 0;
  if (pmTestDomain(command->transaction, domain, &exists) != 0) {
    outTextf(command->outputStream, 2032, command->commandName);
    return RC_ERROR;
  }
  if (!exists) {
    outTextf(command->outputStream, 1590, command->commandName, domain);
    return RC_NOTFOUND;
  }
  TableHandle* sets = nullptr;
  if ((rc = tbOpen(command->transaction, pm::kSets, &sets)) != TB_OK)
    return pm::TableFailure(command, __FILE__, __LINE__, 101, rc, pm::kSets);
  pm::TextCol(row[0], domain);
  pm::TextCol(row[1], set);
  rc = tbFetch(sets, row, buffer, TB_ROW_BUFFER_SIZE);
  if (rc == TB_NOT_FOUND) {
    outTextf(command->outputStream, 1595, command->commandName, set, domain);
    return RC_NOTFOUND;
  }
  if (rc != TB_OK) return pm::TableFailure(command, __FILE__, __LINE__, 106, rc, pm::kSets);
  char defMc[PM_NAME_SIZE];
  if (pm::TakeText(row[3], defMc, sizeof defMc) != 0 || defMc[0] == '\0') {
    outTextf(command->outputStream, 1514, command->commandName, set, domain);
    return RC_SYNTAX;
  }
  int inSet = 0;
  if (pm::PmTestMgmtClass(command->transaction, domain, set, defMc, &inSet, nullptr) != 0) {
    outTextf(command->outputStream, 2032, command->commandName);
    return RC_ERROR;
  }
  if (!inSet) {
    outTextf(command->outputStream, 1515, command->commandName, defMc, set, domain);
    return RC_SYNTAX;
  }
  int backup = 0, archive = 0;
  if (HasGroup(command->transaction, domain, set, defMc, PM_COPY_BACKUP, &backup) != 0 ||
      HasGroup(command->transaction, domain, set, defMc, PM_COPY_ARCHIVE, &archive) != 0) {
    outTextf(command->outputStream, 2032, command->commandName);
    return RC_ERROR;
  }
  if (!backup) outTextf(command->outputStream, 1516, command->commandName, defMc, set, domain);
  if (!archive) outTextf(command->outputStream, 1517, command->commandName, defMc, set, domain);
  *domainOut = domain;
  *setOut = set;
  return RC_OK;
}

// The policy set that VALIDATE or ACTIVATE POLICYSET names, checked: its
// names and its row.
struct CheckedSet {
  ColumnVector row[kSetCols] = {};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  char* domain = nullptr;
  char* set = nullptr;
};

int CheckSet(admCmdDesc* command, CheckedSet* checked) {
  return CheckSet(command, &checked->domain, &checked->set, checked->row, checked->buffer);
}

}  // namespace

int pmValidatePolicySet(admCmdDesc* command) {
  CheckedSet checked;
  int rc = CheckSet(command, &checked);
  if (rc != RC_OK) return rc;
  outTextf(command->outputStream, 1518, checked.set, checked.domain);
  return RC_OK;
}

int pmActivatePolicySet(admCmdDesc* command) {
  CheckedSet checked;
  int rc = CheckSet(command, &checked);
  if (rc != RC_OK) return rc;
  char* domain = checked.domain;
  char* set = checked.set;
  ColumnVector* row = checked.row;
  char defMc[PM_NAME_SIZE];
  pm::TakeText(row[3], defMc, sizeof defMc);

  // The (D, "ACTIVE") set row with the description and default class of S.
  TableHandle* sets = nullptr;
  if ((rc = tbOpen(command->transaction, pm::kSets, &sets)) != TB_OK)
    return pm::TableFailure(command, __FILE__, __LINE__, 101, rc, pm::kSets);
  ColumnVector old[kSetCols] = {};
  pm::TextCol(old[0], domain);
  pm::TextCol(old[1], pm::kActive);
  unsigned char oldBuffer[TB_ROW_BUFFER_SIZE];
  rc = tbDelete(sets, old, oldBuffer, sizeof oldBuffer);
  if (rc != TB_OK && rc != TB_NOT_FOUND) return pm::TableFailure(command, __FILE__, __LINE__, 104, rc, pm::kSets);
  pm::TextCol(row[1], pm::kActive);
  if ((rc = tbInsert(sets, row)) != TB_OK) return pm::TableFailure(command, __FILE__, __LINE__, 102, rc, pm::kSets);

  rc = pm::PmActivateMgmtClasses(command->transaction, domain, set);
  if (rc == 0) rc = pm::PmActivateCopyGroups(command->transaction, domain, set);
  if (rc == PM_ROLLED_BACK) {
    outTextf(command->outputStream, 2185, command->commandName);
    return RC_ERROR;
  }
  if (rc != 0) return pm::RoutineFailure(command, rc);

  // The activation group of the domain row.
  int32_t defMcId = 0;
  if ((rc = pmGetMcId(command->transaction, defMc, &defMcId)) != 0) return pm::RoutineFailure(command, rc);
  TableHandle* domains = nullptr;
  if ((rc = tbOpen(command->transaction, pm::kDomains, &domains)) != TB_OK)
    return pm::TableFailure(command, __FILE__, __LINE__, 101, rc, pm::kDomains);
  ColumnVector d[kDomainCols] = {};
  pm::TextCol(d[0], domain);
  unsigned char dBuffer[TB_ROW_BUFFER_SIZE];
  rc = tbDelete(domains, d, dBuffer, sizeof dBuffer);
  if (rc == TB_NOT_FOUND) {
    outTextf(command->outputStream, 1590, command->commandName, domain);
    return RC_NOTFOUND;
  }
  if (rc != TB_OK) return pm::TableFailure(command, __FILE__, __LINE__, 104, rc, pm::kDomains);
  PackedDate now;
  LocalDate(&now);
  unsigned char date[PACKED_DATE_LENGTH];
  pm::TextCol(d[3], set);
  pm::TextCol(d[4], defMc);
  pm::IntCol(d[5], defMcId);
  pm::DateCol(d[8], date, now);
  if ((rc = tbInsert(domains, d)) != TB_OK) return pm::TableFailure(command, __FILE__, __LINE__, 102, rc, pm::kDomains);

  // The next open loads the new active set; it waits for the domain lock
  // this transaction holds, so it reads the committed change.
  pm::PmInvalidateCachedDomain(domain);
  outTextf(command->outputStream, 1519, set, domain);
  return RC_OK;
}
