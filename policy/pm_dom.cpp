// The policy domain commands: DEFINE, UPDATE, COPY, DELETE and QUERY DOMAIN.
#include <cstring>
#include <string>
#include <vector>

#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/wildcard.h"
#include "policy/pm_cmd.h"
#include "schedule/cs.h"
#include "server/cc.h"

namespace {

// Must agree with the count registered for "Policy.Domains" in pm_columns.cpp. The table calls get
// row arrays of this size without a length, so a smaller number would leave them too little room.
constexpr int kDomainCols = 17;

// The keywords of DEFINE and UPDATE DOMAIN.
struct DomainKeywords {
  // Points at the command's own value and is not a copy, so it is usable while the descriptor's
  // values are. The retention values below are the defaults that DEFINE stores; UPDATE ignores
  // them and goes by the have flags.
  const char* description = nullptr;
  int32_t backRetention = 30;
  int32_t archRetention = 365;
  bool haveDescription = false, haveBack = false, haveArch = false;
};

// Shared by DEFINE and UPDATE: fills k from the tokens after the positional ones and stops at the
// first bad keyword with its message already written. A repeated keyword takes the last value.
int TakeDomainKeywords(admCmdDesc* command, DomainKeywords* k) {
  for (int i = command->positionalCount; i < command->tokenCount; ++i) {
    char* keyword = pm::Upper(command->tokens[i]);
    const char* value = command->values[i];
    if (value == nullptr) return adm::InvalidArgument(command, keyword);
    // At least four letters are needed: DESC is accepted, while DES matches nothing and ends as an
    // invalid argument. The retention keywords need seven, as in BACKRET.
    if (Abbrev(keyword, "DESCRIPTION", 4)) {
      if (std::strlen(value) > PM_DESCR_MAX) {
        outTextf(command->outputStream, 1562, command->commandName, PM_DESCR_MAX);
        return RC_SYNTAX;
      }
      k->description = value;
      k->haveDescription = true;
    } else if (Abbrev(keyword, "BACKRETENTION", 7)) {
      // The limit of 9999 also keeps the value inside int16_t, to which both commands cast it when
      // they fill the row. 0 is accepted and 10000 gets message 1563.
      if (pm::TakeNumber(value, 9999, &k->backRetention) != 0) {
        outTextf(command->outputStream, 1563, command->commandName, value);
        return RC_SYNTAX;
      }
      k->haveBack = true;
    } else if (Abbrev(keyword, "ARCHRETENTION", 7)) {
      if (pm::TakeNumber(value, 9999, &k->archRetention) != 0) {
        outTextf(command->outputStream, 1564, command->commandName, value);
        return RC_SYNTAX;
      }
      k->haveArch = true;
    } else {
      return adm::InvalidArgument(command, keyword);
    }
  }
  return RC_OK;
}

// The positional count must be `count`: 2022 below, 2023 with the first
// surplus token above.
int PositionalCount(admCmdDesc* command, int count) {
  if (command->positionalCount < count) return adm::MissingArgument(command);
  if (command->positionalCount > count) return adm::ExtraArgument(command, command->tokens[count]);
  return RC_OK;
}

// Upper-cases name in place through ValidName. Callers go on using the same pointer for hook,
// locks and table key, so this must run before any of them.
int CheckDomainName(admCmdDesc* command, char* name) {
  if (pm::ValidName(name)) return RC_OK;
  outTextf(command->outputStream, 1560, command->commandName, name);
  return RC_SYNTAX;
}

// Takes the universe lock before the domain lock. Keeping that one order for all commands avoids
// two of them waiting for each other. A null domain takes the universe lock alone, and domainMode
// is then unused.
int LockDomainPath(admCmdDesc* command, const char* domain, int universeMode, int domainMode) {
  if (pm::PmLockUniverse(command->transaction, universeMode) != 0) return pm::LockRefused(command);
  if (domain != nullptr && pmLockDomain(command->transaction, domain, domainMode) != 0)
    return pm::LockRefused(command);
  return RC_OK;
}

// The line comes from the caller, so that diagnostic 101 points at the command that wanted the
// table and not at this helper.
int OpenTable(admCmdDesc* command, const char* name, TableHandle** table, int line) {
  int rc = tbOpen(command->transaction, name, table);
  if (rc == TB_OK) return RC_OK;
  return pm::TableFailure(command, __FILE__, line, 101, rc, name);
}


}  // namespace

// ---------------------------------------------------------------------------
// DEFINE DOMAIN
// ---------------------------------------------------------------------------

int pmDefineDomain(admCmdDesc* command) {
  // System authority does not depend on a name, so it is settled before any argument is looked at.
  int rc = pm::CheckAuthority(command, nullptr);
  if (rc != RC_OK) return rc;
  if ((rc = PositionalCount(command, 3)) != RC_OK) return rc;
  char* name = command->tokens[2];
  if ((rc = CheckDomainName(command, name)) != RC_OK) return rc;
  if ((rc = pm::ChangeHook(command, name, pm::HOOK_ADDED, 0, nullptr, nullptr, nullptr)) != RC_OK) return rc;
  DomainKeywords k;
  // Keywords are checked before the locks, so a syntax error does not hold up other commands.
  if ((rc = TakeDomainKeywords(command, &k)) != RC_OK) return rc;
  // The locks come before the fetch below, so the answer that the name is free still holds when
  // the row is inserted.
  if ((rc = LockDomainPath(command, name, pm::MODE_IX, pm::MODE_SIX)) != RC_OK) return rc;
  TableHandle* table = nullptr;
  if ((rc = OpenTable(command, pm::kDomains, &table, __LINE__)) != RC_OK) return rc;
  ColumnVector row[kDomainCols] = {};
  pm::TextCol(row[0], name);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  // The row serves as key and result at once: column 0 goes in with the name, and the other
  // columns are filled when the domain exists.
  int found = tbFetch(table, row, buffer, sizeof buffer);
  if (found == TB_OK) {
    outTextf(command->outputStream, 1591, command->commandName, name);
    return RC_EXISTS;
  }
  if (found != TB_NOT_FOUND) return pm::TableFailure(command, __FILE__, __LINE__, 106, found, pm::kDomains);
  // Every column starts as null again, and the key is set anew below. Whatever is not filled in,
  // such as the active set and the activation date, stays null, which QUERY DOMAIN shows as an
  // empty item.
  for (ColumnVector& c : row) pm::NullCol(c);
  PackedDate now;
  LocalDate(&now);
  unsigned char date[PACKED_DATE_LENGTH];
  pm::TextCol(row[0], name);
  if (k.haveDescription) pm::TextCol(row[1], k.description);
  // This is the count that DELETE DOMAIN tests, so it must start as a real 0.
  pm::IntCol(row[2], 0);
  pm::ShortCol(row[9], static_cast<int16_t>(k.backRetention));
  pm::ShortCol(row[10], static_cast<int16_t>(k.archRetention));
  // The date array has to outlive the insert, since the column's bytes are kept in it.
  pm::DateCol(row[11], date, now);
  pm::TextCol(row[12], command->adminName);
  if ((rc = tbInsert(table, row)) != TB_OK) return pm::TableFailure(command, __FILE__, __LINE__, 102, rc, pm::kDomains);
  outTextf(command->outputStream, 1500, name);
  return RC_OK;
}

// ---------------------------------------------------------------------------
// UPDATE DOMAIN
// ---------------------------------------------------------------------------

int pmUpdateDomain(admCmdDesc* command) {
  int rc = PositionalCount(command, 3);
  if (rc != RC_OK) return rc;
  char* name = command->tokens[2];
  // The authority check needs the name in the form used as key, so it is upper-cased here already.
  // Its validity is checked after the authority, so an administrator without authority learns of
  // that first, even for a malformed name.
  StrUpper(name);
  if ((rc = pm::CheckAuthority(command, name)) != RC_OK) return rc;
  if ((rc = CheckDomainName(command, name)) != RC_OK) return rc;
  if ((rc = pm::ChangeHook(command, name, pm::HOOK_UPDATED, 3202, name, nullptr, nullptr)) != RC_OK) return rc;
  DomainKeywords k;
  if ((rc = TakeDomainKeywords(command, &k)) != RC_OK) return rc;
  // An update without keywords would change nothing but the change date and administrator, so it
  // is refused before any lock is taken.
  if (!k.haveDescription && !k.haveBack && !k.haveArch) {
    outTextf(command->outputStream, 2031, command->commandName);
    return RC_SYNTAX;
  }
  if ((rc = LockDomainPath(command, name, pm::MODE_IX, pm::MODE_XIX)) != RC_OK) return rc;
  TableHandle* table = nullptr;
  if ((rc = OpenTable(command, pm::kDomains, &table, __LINE__)) != RC_OK) return rc;
  ColumnVector row[kDomainCols] = {};
  pm::TextCol(row[0], name);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  // The update is a delete followed by an insert. The delete hands back the old row in row, with
  // its texts in buffer, so neither may be reused before the insert.
  rc = tbDelete(table, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) {
    outTextf(command->outputStream, 1590, command->commandName, name);
    return RC_NOTFOUND;
  }
  if (rc != TB_OK) return pm::TableFailure(command, __FILE__, __LINE__, 104, rc, pm::kDomains);
  // Columns without a keyword keep the value of the deleted row: with BACKRETENTION=60 alone,
  // column 9 becomes 60 while column 10 and the description stay as they were.
  if (k.haveDescription) pm::TextCol(row[1], k.description);
  if (k.haveBack) pm::ShortCol(row[9], static_cast<int16_t>(k.backRetention));
  if (k.haveArch) pm::ShortCol(row[10], static_cast<int16_t>(k.archRetention));
  // An empty description is stored as an empty text, not as none.
  if (k.haveDescription && k.description[0] == '\0') {
    row[1] = ColumnVector{};
    row[1].type = TB_COL_STRING;
  }
  // Columns 6 and 7 are cleared by every update, whichever keywords were given, whereas COPY
  // DOMAIN carries them over.
  pm::NullCol(row[6]);
  pm::NullCol(row[7]);
  unsigned char date[PACKED_DATE_LENGTH];
  // Sets columns 11 and 12 together, the change date and the administrator.
  pm::Stamp(row, 11, date, command->adminName);
  if ((rc = tbInsert(table, row)) != TB_OK) return pm::TableFailure(command, __FILE__, __LINE__, 102, rc, pm::kDomains);
  outTextf(command->outputStream, 1502, name);
  return RC_OK;
}

// ---------------------------------------------------------------------------
// COPY DOMAIN
// ---------------------------------------------------------------------------

int pmCopyDomain(admCmdDesc* command) {
  int rc = pm::CheckAuthority(command, nullptr);
  if (rc != RC_OK) return rc;
  if (command->positionalCount < 4) return adm::MissingArgument(command);
  // The command takes no keywords, so tokenCount is compared and not positionalCount: a fifth
  // token is refused whether it is a name or a keyword.
  if (command->tokenCount > 4) return adm::ExtraArgument(command, command->tokens[4]);
  char* from = command->tokens[2];
  char* to = command->tokens[3];
  if ((rc = CheckDomainName(command, from)) != RC_OK) return rc;
  if ((rc = CheckDomainName(command, to)) != RC_OK) return rc;
  // Just the new name goes to the hook, since the source domain is not changed.
  if ((rc = pm::ChangeHook(command, to, pm::HOOK_ADDED, 0, nullptr, nullptr, nullptr)) != RC_OK) return rc;
  // One SIX lock on the universe stands in for locks on both domains. In the usual lock scheme it
  // keeps out the IX that DEFINE, UPDATE and DELETE request, so the source can't change while its
  // sets, classes and groups are read.
  if ((rc = LockDomainPath(command, nullptr, pm::MODE_SIX, 0)) != RC_OK) return rc;
  TableHandle* table = nullptr;
  if ((rc = OpenTable(command, pm::kDomains, &table, __LINE__)) != RC_OK) return rc;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[kDomainCols] = {};
  // The target is looked up before the source. Copying an existing domain onto itself therefore
  // ends with 1591, and with 1590 when the domain does not exist.
  pm::TextCol(row[0], to);
  rc = tbFetch(table, row, buffer, sizeof buffer);
  if (rc == TB_OK) {
    outTextf(command->outputStream, 1591, command->commandName, to);
    return RC_EXISTS;
  }
  if (rc != TB_NOT_FOUND) return pm::TableFailure(command, __FILE__, __LINE__, 106, rc, pm::kDomains);
  // Clears what the first lookup may have left, so that the second starts with nothing but its
  // key.
  for (ColumnVector& c : row) pm::NullCol(c);
  pm::TextCol(row[0], from);
  rc = tbFetch(table, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) {
    outTextf(command->outputStream, 1590, command->commandName, from);
    return RC_NOTFOUND;
  }
  if (rc != TB_OK) return pm::TableFailure(command, __FILE__, __LINE__, 106, rc, pm::kDomains);
  PackedDate now;
  LocalDate(&now);
  unsigned char activated[PACKED_DATE_LENGTH], changed[PACKED_DATE_LENGTH];
  // From here row is the source's row, with its texts still in buffer. Only the columns set below
  // differ in the copy; the description, the active set's name and the retention values go over
  // unchanged.
  pm::TextCol(row[0], to);
  // The references belong to the source domain. Copying its count would make DELETE DOMAIN refuse
  // the new domain from the start.
  pm::IntCol(row[2], 0);
  // A copy of an activated domain counts as activated now, while the copy of one never activated
  // keeps no date. The two dates need separate arrays because both columns must be intact at the
  // insert.
  if (pm::TakeDate(row[8]).year != DATE_NONE_YEAR) pm::DateCol(row[8], activated, now);
  pm::DateCol(row[11], changed, now);
  pm::TextCol(row[12], command->adminName);
  if ((rc = tbInsert(table, row)) != TB_OK) return pm::TableFailure(command, __FILE__, __LINE__, 102, rc, pm::kDomains);
  // Clones every policy set row of the source, "ACTIVE" included, each with its classes and copy
  // groups. The result is a PM_ code and so goes to RoutineFailure, not TableFailure.
  rc = pm::PmClonePolicySets(command->transaction, from, to, command->adminName);
  if (rc != 0) return pm::RoutineFailure(command, rc);
  outTextf(command->outputStream, 1503, from, to);
  return RC_OK;
}

// ---------------------------------------------------------------------------
// DELETE DOMAIN
// ---------------------------------------------------------------------------

int pmDeleteDomain(admCmdDesc* command) {
  int rc = pm::CheckAuthority(command, nullptr);
  if (rc != RC_OK) return rc;
  if (command->positionalCount < 3) return adm::MissingArgument(command);
  if (command->tokenCount > 3) return adm::ExtraArgument(command, command->tokens[3]);
  char* name = command->tokens[2];
  if ((rc = CheckDomainName(command, name)) != RC_OK) return rc;
  int inProfile = 0;
  // A managed domain is refused with 3201. The flag fetched here is used later, to decide whether
  // the confirmation prompt is written.
  if ((rc = pm::ChangeHook(command, name, pm::HOOK_DELETED, 3201, name, nullptr, &inProfile)) != RC_OK) return rc;
  // Exclusive on the domain, because everything below it goes too; the universe needs just the
  // intent.
  if ((rc = LockDomainPath(command, name, pm::MODE_IX, pm::MODE_X)) != RC_OK) return rc;
  TableHandle* table = nullptr;
  if ((rc = OpenTable(command, pm::kDomains, &table, __LINE__)) != RC_OK) return rc;
  ColumnVector row[kDomainCols] = {};
  pm::TextCol(row[0], name);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbFetch(table, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) {
    outTextf(command->outputStream, 1590, command->commandName, name);
    return RC_NOTFOUND;
  }
  if (rc != TB_OK) return pm::TableFailure(command, __FILE__, __LINE__, 106, rc, pm::kDomains);
  // A null count is read as 0. Anything above 0 stops the command with 1593, before a confirmation
  // is asked for.
  if (tbIntColumn(row[2], 0) > 0) {
    outTextf(command->outputStream, 1593, command->commandName, name);
    return RC_ISREFERENCED;
  }
  // Placed after all checks and before the first change: a prompt appears just for a domain that
  // could be deleted. The call with prompt 0 repeats the checks, as the state may have changed in
  // between.
  if (pm::ConfirmationPass(command, inProfile)) return RC_PROMPTED;

  // Every policy set, "ACTIVE" included, with everything below it.
  std::vector<std::string> sets;
  // The names are gathered before anything is deleted, so the deletions do not disturb a running
  // scan of the same table.
  if (pm::CollectNames(command->transaction, pm::kSets, {name}, 1, &sets) != 0) return RC_ERROR;  // after 101/105
  for (const std::string& set : sets) {
    rc = pm::PmDelPolicySet(command->transaction, name, set.c_str());
    if (rc != 0) return pm::RoutineFailure(command, rc);
  }

  // This routine has result codes of its own: 1 is a full log and 9 a refused lock. They must not
  // go through RoutineFailure, where 9 means a full database.
  rc = csDeleteDomain(command->transaction, name, 0, nullptr);
  if (rc != 0) {
    if (rc == 1) {
      outTextf(command->outputStream, 2027, command->commandName);
      return RC_NOLOG;
    }
    if (rc == 9) return pm::LockRefused(command);
    outTextf(command->outputStream, 2032, command->commandName);
    return RC_ERROR;
  }
  // Here 11 is a full log and 12 a full database, again a numbering of its own that has to be
  // mapped on the spot.
  rc = admDelDomainAuth(command->transaction, name);
  if (rc != 0) {
    if (rc == 11) {
      outTextf(command->outputStream, 2027, command->commandName);
      return RC_NOLOG;
    }
    if (rc == 12) {
      outTextf(command->outputStream, 2028, command->commandName);
      return RC_NODB;
    }
    outTextf(command->outputStream, 2032, command->commandName);
    return RC_ERROR;
  }
  // The domain's row goes last, after its sets, schedules' side and authorities. A fresh key is
  // used because this delete overwrites buffer, into which the texts of the fetched row point.
  ColumnVector key[kDomainCols] = {};
  pm::TextCol(key[0], name);
  if ((rc = tbDelete(table, key, buffer, sizeof buffer)) != TB_OK)
    return pm::TableFailure(command, __FILE__, __LINE__, 104, rc, pm::kDomains);
  outTextf(command->outputStream, 1501, name);
  return RC_OK;
}

// ---------------------------------------------------------------------------
// QUERY DOMAIN
// ---------------------------------------------------------------------------

int pmQueryDomain(admCmdDesc* command) {
  // Only positional tokens are counted, as keywords may follow: the third is the optional name
  // pattern and a fourth is surplus.
  if (command->positionalCount >= 4) return adm::ExtraArgument(command, command->tokens[3]);
  char patterns[1][PM_NAME_SIZE];
  static const int kTooLong[1] = {1560};
  pm::QueryFormat format = pm::FORMAT_STANDARD;
  int rc = pm::TakePatterns(command, 1, kTooLong, patterns);
  if (rc == RC_OK) rc = pm::TakeQueryKeywords(command, false, &format);
  if (rc != RC_OK) return rc;
  const char* pattern = patterns[0];
  TableHandle* table = nullptr;
  rc = OpenTable(command, pm::kDomains, &table, __LINE__);
  if (rc != RC_OK) return rc;
  // No bounds on either side, so the whole table is read and the pattern is applied row by row
  // below.
  if ((rc = tbSearchBounds(table, nullptr, 0, 0, nullptr, 0, 0)) != TB_OK)
    return pm::TableFailure(command, __FILE__, __LINE__, 105, rc, pm::kDomains);
  OutputStream* out = command->outputStream;
  PackedDate now;
  LocalDate(&now);
  int rows = 0;
  ColumnVector row[kDomainCols] = {};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  // The result that ends the loop is kept in rc, from which EndQuery tells the end of the table
  // from a failed fetch.
  while ((rc = tbFetchNext(table, row, buffer, sizeof buffer)) == TB_OK) {
    char name[PM_NAME_SIZE], active[PM_NAME_SIZE], defMc[PM_NAME_SIZE], admin[PM_NAME_SIZE * 3];
    char descr[PM_DESCR_SIZE];
    // A row whose name can't be taken is left out, while the other texts merely fall back to an
    // empty item.
    if (pm::TakeText(row[0], name, sizeof name) != 0) continue;
    if (!Match(name, static_cast<int>(std::strlen(name)), pattern, static_cast<int>(std::strlen(pattern)))) continue;
    if (pm::TakeText(row[3], active, sizeof active) != 0) active[0] = '\0';
    if (pm::TakeText(row[4], defMc, sizeof defMc) != 0) defMc[0] = '\0';
    if (pm::TakeText(row[1], descr, sizeof descr) != 0) descr[0] = '\0';
    if (pm::TakeText(row[12], admin, sizeof admin) != 0) admin[0] = '\0';
    PackedDate activated = pm::TakeDate(row[8]);
    PackedDate changed = pm::TakeDate(row[11]);
    // The table is begun at the first matching row and not earlier, so that a query without
    // matches can end with message 2034 alone.
    if (rows++ == 0) {
      if (format == pm::FORMAT_STANDARD) {
        // The column count and the order of the headings must agree with the items written below
        // for the same format: name, active set, default class, count and description here.
        outBeginTable(out, 5);
        outTabColumn(out, 9, 0, 23230);
        outTabColumn(out, 9, 0, 23231);
        outTabColumn(out, 9, 0, 23232);
        outTabColumn(out, 6, 1, 23235);
        outTabColumn(out, 24, 0, 23236);
      } else {
        // The GUI format has one column more, 23239, which repeats the days since activation as a
        // plain number.
        outBeginTable(out, format == pm::FORMAT_GUI ? 13 : 12);
        outTabColumn(out, 9, 0, 23230);
        outTabColumn(out, 9, 0, 23231);
        outTabColumn(out, 10, 2, 23237);
        outTabColumn(out, 4, 1, 23238);
        if (format == pm::FORMAT_GUI) outTabColumn(out, 4, 1, 23239);
        outTabColumn(out, 9, 0, 23232);
        outTabColumn(out, 6, 1, 23235);
        outTabColumn(out, 24, 0, 23236);
        outTabColumn(out, 4, 1, 23233);
        outTabColumn(out, 4, 1, 23234);
        outTabColumn(out, 12, 0, 23187);
        outTabColumn(out, 10, 2, 23188);
        outTabColumn(out, 20, 0, 25173);
      }
    }
    // Numbers the items as they are written, so an item that depends on the format must be skipped
    // under the same condition as its heading.
    int c = 0;
    pm::TabText(out, c++, name);
    pm::TabText(out, c++, active);
    if (format != pm::FORMAT_STANDARD) {
      pm::TabDateTime(out, c++, activated);
      // An activation three days ago gives 3 and is shown as a number. One of today gives 0 and is
      // shown as text 23406. Without an activation date days is 0 too, so the date itself has to
      // be tested to leave the item empty.
      int32_t days = activated.year != DATE_NONE_YEAR ? SubDate(now, activated) : 0;
      if (activated.year == DATE_NONE_YEAR)
        outTabString(out, c++, "", 0);
      else if (days > 0)
        outTabInt(out, c++, days);
      else
        outTabText(out, c++, 23406);
      // Always a number, for both an activation today and none at all it is 0; a negative
      // difference is raised to 0.
      if (format == pm::FORMAT_GUI) outTabInt(out, c++, days > 0 ? days : 0);
    }
    pm::TabText(out, c++, defMc);
    outTabInt(out, c++, tbIntColumn(row[2], 0));
    pm::TabText(out, c++, descr);
    if (format != pm::FORMAT_STANDARD) {
      outTabInt(out, c++, tbIntColumn(row[9], 0));
      outTabInt(out, c++, tbIntColumn(row[10], 0));
      pm::TabText(out, c++, admin);
      pm::TabDateTime(out, c++, changed);
      // Looked up anew for each row shown, and written as one item however many profiles there
      // are.
      pm::TabProfiles(command, c++, name);
    }
  }
  // Passes the number of rows shown, not of rows read, so a table full of domains that don't match
  // still ends as not found.
  return pm::EndQuery(command, rc, rows, pm::kDomains);
}
