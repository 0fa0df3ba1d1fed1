// The audit of the enterprise-configuration tables: the CCGAKEY row, the
// profiles, the association pairs and the subscriptions checked against
// each other, and with fixing repaired. See server/README.md ("Audit").
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "command/script.h"
#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "policy/pm.h"
#include "schedule/cs.h"
#include "server/cc.h"
#include "server/cc_int.h"
#include "contract/sm_srvdef.h"
#include "contract/admstart.h"
#include "table/tb.h"

namespace {

// Runs five audit steps in a fixed order, each in its own transaction, over the tables that hold
// the server's configuration attributes, profiles, associations, index rows and subscriptions. One
// Step object carries the label, the counters, the fix flag and the current transaction through
// them all. A step begins, takes its locks and opens its tables, reads what it needs, reports what
// disagrees and, when fixing, repairs it before committing. A failure aborts the current step
// alone, so repairs committed by earlier steps stay. Later steps build on the tables as the
// earlier ones left them.
constexpr int kColumns = 9;
constexpr int kNameColumns = 4;
// A stored date is exactly this many bytes. A column of any other length is treated as holding no
// date, and all zero bytes are written where there is none.
constexpr int kDateBytes = 6;
// The tbOpen result that OpenTable turns into 1, so that a missing table can be told apart from a
// failure.
constexpr int kNoTable = 11;
// The highest refresh interval accepted, inclusive: 10000 passes and 10001 is reported.
constexpr int kMinutesMax = 10000;
// An administrator that may not be associated with a local profile: its own association counts as
// extra, and it is left out when an all-objects association is expanded.
constexpr const char* kConsole = "SERVER_CONSOLE";

// The state passed through a step. The transaction in t lasts from Begin to Commit or Abort, both
// of which clear it, so the same Step can serve the next one.
struct Step {
  const char* label;
  AuditControl* control;
  bool fix;
  tmTxnDesc* t = nullptr;
  // Counts rows examined, not problems found. AuditProfAssoc goes over its rows twice, so 10
  // associations add 20 when both passes finish. The addition is atomic, so another thread may
  // read the total meanwhile.
  void Count() { control->recordsProcessed.fetch_add(1); }
  // The message of a problem: the check-only one, or the repair one.
  void Report(int check, int repair) const { outMsgf(fix ? repair : check, label); }
};

int Begin(Step* s) {
  if (tmBegin(&s->t) != 0) {
    OUT_DIAG("Error beginning an audit transaction.\n");
    return 2;
  }
  return 0;
}

// Drops every repair of the current step and hands rc back unchanged, so a caller can leave with a
// single return statement.
int Abort(Step* s, int rc) {
  if (s->t != nullptr) tmAbort(s->t);
  s->t = nullptr;
  return rc;
}

// Ends the transaction. An abort by the transaction manager and any other failure print different
// messages, but both return 14.
int Commit(Step* s) {
  char tid[TM_TSN_TEXT_SIZE] = "";
  // The text of the transaction id is taken before tmEnd, because the descriptor is not used once
  // the transaction has ended.
  tmPrtTid(s->t, tid);
  int rc = tmEnd(s->t);
  s->t = nullptr;
  if (rc == 0) return 0;
  if (rc == TM_ABORTED) outMsgf(2184, tid, s->label);
  else outMsgf(107, __FILE__, __LINE__, tid);
  return 14;
}

// Opens a table of the step: 0, 1 when it does not exist, 2 after 101.
int OpenTable(Step* s, const char* name, TableHandle** handle) {
  int rc = tbOpen(s->t, name, handle);
  if (rc == TB_OK) return 0;
  if (rc == kNoTable) return 1;
  outMsgf(101, __FILE__, __LINE__, rc, name);
  return 2;
}

// Every row of a table (at most `columns` columns each), as read when the
// step began: the repairs then never disturb the scan.
struct Row {
  // Three parallel decodings of the same columns; the reader picks the one that fits the column.
  // In an association, text[0], number[2] and version[4] are the manager, the kind and the
  // version. An index must stay below the column count given to ReadAll.
  std::vector<std::string> text;
  std::vector<HiLo64> version;
  std::vector<int> number;
};

// Scans the whole table into rows: 0 at its end, 2 after a message. The column count must not
// exceed kColumns, the size of the fetch array.
int ReadAll(Step* s, TableHandle* handle, const char* table, int columns, std::vector<Row>* rows) {
  if (tbSearchBounds(handle, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, table);
    return 2;
  }
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[kColumns]{};
    int rc = tbFetchNext(handle, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, table);
      return 2;
    }
    Row r;
    for (int i = 0; i < columns; ++i) {
      // The same buffer serves the next fetch, so the columns are kept as decoded values and not
      // as the fetched descriptors.
      r.text.push_back(cc::Text(row[i]));
      r.version.push_back(cc::VersionOf(row[i]));
      r.number.push_back(tbIntColumn(row[i], 0));
    }
    rows->push_back(r);
  }
  (void)s;
}

// A write of AuditGlobals that failed.
int GlobalsWriteFailed(Step* s, int rc, int message) {
  // Maps a failed write to the step's answer: 6 for a full database, 5 for a full log, 2 for the
  // rest. The message number tells the operation, 102 for an insert and 104 for a delete, and an
  // insert adds message 2032.
  if (rc == TB_DB_FULL) {
    outMsgf(2028, s->label);
    return 6;
  }
  if (rc == TB_LOG_FULL) {
    outMsgf(2027, s->label);
    return 5;
  }
  outMsgf(message, __FILE__, __LINE__, rc, CC_ATTRIBUTES_TABLE);
  if (message == 102) outMsgf(2032, s->label);
  return 2;
}


// A key of the profile tables: the manager, `second`, the stored kind and
// `fourth` (an association: profile and object; its index row: object and
// profile).
void FourKey(ColumnVector* key, const std::string& mgr, const std::string& second, int stored,
             const std::string& fourth) {
  // Fills the first four columns only. An association passes profile then object, and its index
  // row passes object then profile; swapping the two arguments turns one key into the other.
  key[0] = tbBytesColumn(mgr.data(), mgr.size());
  key[1] = tbBytesColumn(second.data(), second.size());
  key[2] = tbInt16Column(stored);
  key[3] = tbBytesColumn(fourth.data(), fourth.size());
}

// Whether the row of the key is there: 1 yes, 0 no, -1 after message 106.
int HasRow(TableHandle* handle, ColumnVector* key, const char* table) {
  // No buffer is passed, since only the presence of the row matters here.
  int rc = tbFetch(handle, key, nullptr, 0);
  if (rc == TB_OK) return 1;
  if (rc == TB_NOT_FOUND) return 0;
  outMsgf(106, __FILE__, __LINE__, rc, table);
  return -1;
}

// Checks the single attributes row, creating it or replacing its bad values when fixing. The
// exclusive lock is held from before the read until the transaction ends.
int AuditGlobals(Step* s) {
  TRACE(TR_AUDIT, "Auditing enterprise configuration global variables.\n");
  PackedDate now;
  LocalDate(&now);
  if (Begin(s) != 0) return 2;
  if (cc::LockGlobalAttr(s->t, xLock) != 0) return Abort(s, 7);
  TableHandle* handle = nullptr;
  int rc = OpenTable(s, CC_ATTRIBUTES_TABLE, &handle);
  if (rc == 1) return Commit(s);  // no table: nothing to check
  if (rc != 0) return Abort(s, rc);
  int owns = 0;
  // Asked without a profile name, so the answer is about the local server's profiles in general.
  // Both the missing-row and the bad-state repair derive the state from it.
  if ((rc = ccTestProfileExists(s->t, CC_LOCAL_SERVER, nullptr, &owns, nullptr)) != 0) {
    OUT_DIAG("Error %d testing profile existence.~", rc);
    return Abort(s, rc);
  }
  s->Count();
  ColumnVector row[kColumns]{};
  row[0] = tbStringColumn(CC_GLOBAL_KEY);
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbFetch(handle, row, buffer, sizeof buffer);
  unsigned char zeros[kDateBytes] = {};
  bool repaired = false;
  int16_t state = 0;
  int32_t interval = 0;
  PackedDate last = DATE_NONE;
  if (rc == TB_NOT_FOUND) {
    s->Report(3471, 3472);
    if (s->fix) {
      ColumnVector fresh[kColumns]{};
      fresh[0] = tbStringColumn(CC_GLOBAL_KEY);
      // The state follows the profiles: 1 when the local server owns some, otherwise 0.
      state = static_cast<int16_t>(owns ? 1 : 0);
      interval = CC_DEFAULT_REFRESH;
      fresh[1] = tbInt16Column(state);
      fresh[2] = tbInt32Column(interval);
      fresh[3] = tbBytesColumn(zeros, kDateBytes);
      if ((rc = tbInsert(handle, fresh)) != TB_OK) return Abort(s, GlobalsWriteFailed(s, rc, 102));
      repaired = true;
    }
  } else if (rc != TB_OK) {
    outMsgf(106, __FILE__, __LINE__, rc, CC_ATTRIBUTES_TABLE);
    return Abort(s, 2);
  } else {
    state = static_cast<int16_t>(tbIntColumn(row[1], 0));
    interval = tbIntColumn(row[2], CC_DEFAULT_REFRESH);
    const bool hasDate = row[3].type == TB_COL_STRING && row[3].value == kDateBytes;
    if (hasDate) last = DateFromBytes(static_cast<const unsigned char*>(row[3].pointer));
    const bool badState = state != 0 && state != 1;
    // The unsigned comparison catches negative values as well: -1 becomes 4294967295, which is
    // above 10000.
    const bool badInterval = static_cast<uint32_t>(interval) > static_cast<uint32_t>(kMinutesMax);
    // Only a date later than now is bad. A year of 0 means no date, and a date equal to now
    // passes.
    const bool badDate = hasDate && last.year != 0 && CmpDate(last, now) > 0;
    if (badState || badInterval || badDate) {
      s->Report(3473, 3474);
      if (s->fix) {
        // Each value is replaced only if it is itself bad. With state 5 and interval 60, the state
        // is derived again and the 60 stays.
        if (badState) state = static_cast<int16_t>(owns ? 1 : 0);
        if (badInterval) interval = CC_DEFAULT_REFRESH;
        if (badDate) last = DATE_NONE;
        // The row is written again whole, its other columns unchanged.
        std::vector<std::string> keep;
        ColumnVector again[kColumns]{};
        for (int i = 0; i < kColumns; ++i) {
          // An empty string is kept for a column of another type, so that keep[i] and row[i] stay
          // the same column.
          if (row[i].type == TB_COL_STRING) keep.push_back(cc::Text(row[i]));
          else keep.emplace_back();
        }
        // A second loop, because keep must be complete before its data is pointed at: growing the
        // vector can move the strings.
        for (int i = 0; i < kColumns; ++i)
          again[i] = row[i].type == TB_COL_STRING ? tbBytesColumn(keep[i].data(), keep[i].size()) : row[i];
        unsigned char date[kDateBytes];
        DateToBytes(last, date);
        // The audited columns are laid over the copied row; the date column is replaced only when
        // it was bad or absent.
        again[1] = tbInt16Column(state);
        again[2] = tbInt32Column(interval);
        if (badDate || !hasDate) again[3] = tbBytesColumn(badDate ? zeros : date, kDateBytes);
        ColumnVector key[kColumns]{};
        key[0] = tbStringColumn(CC_GLOBAL_KEY);
        // The old row has the same key as the new one, so it goes first. Both writes share the
        // transaction, so a failed insert brings the old row back through Abort.
        if ((rc = tbDelete(handle, key, nullptr, 0)) != TB_OK) return Abort(s, GlobalsWriteFailed(s, rc, 104));
        if ((rc = tbInsert(handle, again)) != TB_OK) return Abort(s, GlobalsWriteFailed(s, rc, 102));
        repaired = true;
      }
    }
  }
  // The copy in memory has to follow a repaired row while the server is online. Its three fields
  // change under one hold of the mutex, so a reader that takes the mutex sees them together.
  if (repaired && s->fix && s->control->online) {
    CcGlobalVars* g = cc::Globals();
    if (g != nullptr) {
      pkAcquireMutex(&g->mutex);
      g->configMgrState = state;
      g->refreshInterval = interval;
      g->lastRefresh = last;
      pkReleaseMutex(&g->mutex);
    }
  }
  return Commit(s);
}

// Looks for profiles that should not be there: local ones while the state is 0, and those of a
// manager without a subscription. The universe is locked exclusively because whole sets of
// profiles may be deleted.
int AuditProfiles(Step* s) {
  TRACE(TR_AUDIT, "Auditing enterprise configuration profiles.\n");
  if (Begin(s) != 0) return 2;
  if (cc::LockGlobalAttr(s->t, sLock) != 0 || cc::LockUniverse(s->t, xLock) != 0) return Abort(s, 7);
  TableHandle* attributes = nullptr;
  TableHandle* profiles = nullptr;
  int rc = OpenTable(s, CC_ATTRIBUTES_TABLE, &attributes);
  // A missing attributes table (1) does not end the step; the state then stays 0. A missing
  // profiles table does end it, with nothing to check.
  if (rc == 2) return Abort(s, 2);
  int prc = OpenTable(s, CC_PROFILES_TABLE, &profiles);
  if (prc == 2) return Abort(s, 2);
  if (prc == 1) return Commit(s);
  int state = 0;
  if (rc == 0) {
    ColumnVector row[kColumns]{};
    row[0] = tbStringColumn(CC_GLOBAL_KEY);
    char buffer[TB_ROW_BUFFER_SIZE];
    if (tbFetch(attributes, row, buffer, sizeof buffer) == TB_OK) state = tbIntColumn(row[1], 0);
  }
  std::vector<Row> rows;
  if ((rc = ReadAll(s, profiles, CC_PROFILES_TABLE, 5, &rows)) != 0) return Abort(s, rc);
  bool localDeleted = false;
  // State 0 says that the local server manages no profiles. The first local row is enough: one
  // report and one delete cover them all, hence the break.
  if (state == 0) {
    for (const Row& r : rows) {
      if (r.text[0] != CC_LOCAL_SERVER) continue;
      s->Report(3475, 3476);
      if (s->fix && (rc = CcDeleteAllProfiles(s->t, CC_LOCAL_SERVER)) != 0) return Abort(s, rc);
      localDeleted = true;
      break;
    }
  }
  (void)localDeleted;
  // Remembers the answer for each manager, so the subscription is tested once however many
  // profiles the manager has.
  std::map<std::string, bool> subscribes;
  std::set<std::string> deleted;
  for (const Row& r : rows) {
    s->Count();
    const std::string& mgr = r.text[0];
    if (mgr == CC_LOCAL_SERVER) continue;
    auto it = subscribes.find(mgr);
    if (it == subscribes.end()) {
      int found = 0;
      if ((rc = cc::TestSubscription(s->t, mgr.c_str(), CC_LOCAL_SERVER, nullptr, sLock, &found, nullptr)) != 0)
        return Abort(s, rc);
      it = subscribes.emplace(mgr, found != 0).first;
    }
    if (it->second) continue;
    s->Report(3475, 3476);
    // The insert succeeds only at a manager's first row. Three profiles of an unsubscribed manager
    // give three reports but one delete, which already takes all three.
    if (s->fix && deleted.insert(mgr).second && (rc = CcDeleteAllProfiles(s->t, mgr.c_str())) != 0)
      return Abort(s, rc);
  }
  return Commit(s);
}

// Lists the existing objects of a stored kind matching `pattern`: 0 with
// the names, 2 after the diagnostic of the kind, -1 for an invalid kind.
int Objects(tmTxnDesc* t, int stored, const std::string& pattern, std::vector<std::string>* names) {
  // A copy, because the administrator and domain calls are given a writable buffer.
  std::string p = pattern;
  slist list = nullptr;
  int rc = 0;
  const char* failure = nullptr;
  switch (stored) {
    case 1:
      rc = admMatchAdmins(t, p.data(), &list);
      // This code is taken as a normal answer and not as a failure, so the caller gets whatever
      // names there are, possibly none. Code 10 for domains and TB_NOT_FOUND for scripts are
      // handled alike.
      if (rc == 14) rc = 0;
      failure = "Error obtaining administrator list.~";
      break;
    case 2:
      rc = pmMatchDomains(t, p.data(), &list);
      if (rc == 10) rc = 0;
      failure = "Error obtaining domain list.~";
      break;
    case 3:
      rc = csMatchAdScheds(t, p.c_str(), &list);
      failure = "Error obtaining administrative schedule list.~";
      break;
    case 4: {
      std::vector<std::string> scripts;
      rc = adm::script::admMatchScripts(t, p.c_str(), &scripts);
      if (rc == TB_NOT_FOUND) rc = 0;
      // Scripts arrive in a vector, so list stays null and the copying loop below is skipped for
      // them.
      if (rc == 0) names->insert(names->end(), scripts.begin(), scripts.end());
      failure = "Error obtaining script list.~";
      break;
    }
    case 5:
      rc = admMatchClOptSets(t, p.c_str(), &list);
      failure = "Error obtaining client option set list.~";
      break;
    case 6:
      rc = admMatchServers(t, p.c_str(), &list);
      failure = "Error obtaining server list.~";
      break;
    case 7:
      rc = admMatchSrvGroups(t, p.c_str(), &list);
      failure = "Error obtaining server group list.~";
      break;
    default: return -1;
  }
  for (int i = 0; list != nullptr && list[i] != nullptr; ++i) names->emplace_back(list[i]);
  // Released after the names are copied and before rc is tested, so the failure path frees it too.
  if (list != nullptr) PK_FREE(list);
  if (rc != 0) {
    OUT_DIAG("%s", failure);
    return 2;
  }
  return 0;
}

// Begins a step over the association pairs: the universe locked to change
// and both tables open. True when the step already ended (no associations:
// committed; a failure: aborted), with its answer in *answer.
bool BeginPairStep(Step* s, TableHandle** assoc, TableHandle** names, int* answer) {
  if (Begin(s) != 0) {
    *answer = 2;
    return true;
  }
  if (cc::LockUniverse(s->t, xLock) != 0) {
    *answer = Abort(s, 7);
    return true;
  }
  int rc = OpenTable(s, CC_ASSOCIATIONS_TABLE, assoc);
  if (rc == 0) {
    // Once the associations table exists its index table must as well: a missing one gives 2 and
    // an abort, not a quiet commit.
    if (OpenTable(s, CC_OBJECT_NAMES_TABLE, names) == 0) return false;
    rc = 2;
  }
  *answer = rc == 1 ? Commit(s) : Abort(s, rc);
  return true;
}

// Works in two passes over the rows read at the start. The first removes extra associations, adds
// those an all-objects association calls for and raises versions; the second checks the index
// rows.
int AuditProfAssoc(Step* s) {
  TRACE(TR_AUDIT, "Auditing enterprise configuration profile associations.\n");
  TableHandle* assoc = nullptr;
  TableHandle* names = nullptr;
  int rc = 0;
  if (BeginPairStep(s, &assoc, &names, &rc)) return rc;
  std::vector<Row> rows;
  if ((rc = ReadAll(s, assoc, CC_ASSOCIATIONS_TABLE, 5, &rows)) != 0) return Abort(s, rc);
  using Key = std::tuple<std::string, std::string, int, std::string>;
  // Answers whether an association exists without a fetch. Additions are entered too, so a name
  // reached again is not defined twice.
  std::set<Key> present;
  for (const Row& r : rows) present.emplace(r.text[0], r.text[1], r.number[2], r.text[3]);
  // Associations deleted by the first pass, which the second must not index again. Their old index
  // rows are left to AuditProfObjectNames, which finds them without an association.
  std::set<Key> removed;
  // The version each local profile has reached in this pass, so its next association is compared
  // with the raised number.
  std::map<std::string, HiLo64> localVersions;
  for (const Row& r : rows) {
    s->Count();
    const std::string& mgr = r.text[0];
    const std::string& profile = r.text[1];
    const int stored = r.number[2];
    const std::string& object = r.text[3];
    int found = 0;
    HiLo64 pver{0, 0};
    if ((rc = ccTestProfileExists(s->t, mgr.c_str(), profile.c_str(), &found, &pver)) != 0) {
      OUT_DIAG("Error %d testing for existence of profile.~", rc);
      return Abort(s, rc);
    }
    // A missing profile makes the association extra for any manager. Whether the object exists is
    // checked for local associations only.
    bool extra = !found;
    const bool local = mgr == CC_LOCAL_SERVER;
    // The all-objects mark is a name of one byte. It is compared as unsigned because plain char
    // may be signed, and a byte above 127 would then not match.
    const bool all = object.size() == 1 && static_cast<unsigned char>(object[0]) == CC_MATCH_ALL;
    if (!extra && local && !all) {
      if (stored == 1 && object == kConsole) {
        extra = true;
      } else {
        std::vector<std::string> existing;
        int orc = Objects(s->t, stored, object, &existing);
        if (orc == 2) return Abort(s, 2);
        // The object name was passed as a pattern, so a non-empty list is not proof; the exact
        // name must be in it. A kind outside 1 to 7 also makes the association extra.
        extra = orc < 0 || std::find(existing.begin(), existing.end(), object) == existing.end();
      }
    } else if (!extra && local && all) {
      std::vector<std::string> existing;
      int orc = Objects(s->t, stored, "*", &existing);
      if (orc == 2) return Abort(s, 2);
      if (orc < 0) {
        extra = true;
      } else {
        for (const std::string& name : existing) {
          if (stored == 1 && name == kConsole) continue;
          // An all-objects association needs a separate one for each existing object of its kind;
          // only the absent ones are reported and added.
          if (present.count(Key(mgr, profile, stored, name)) != 0) continue;
          s->Report(3479, 3480);
          if (!s->fix) continue;
          // The stored kind counts from 1 and this call from 0, so stored kind 3 is passed as 2.
          // Answer 3 is accepted like success.
          int arc = ccDefineProfAssoc(s->t, CC_LOCAL_SERVER, profile.c_str(), stored - 1, name.c_str());
          if (arc != 0 && arc != 3) {
            OUT_DIAG("Error %d adding profile association.~", arc);
            return Abort(s, arc);
          }
          present.emplace(mgr, profile, stored, name);
        }
      }
    }
    if (extra) {
      s->Report(3481, 3482);
      if (s->fix) {
        ColumnVector key[kColumns]{};
        FourKey(key, mgr, profile, stored, object);
        rc = tbDelete(assoc, key, nullptr, 0);
        // A row that is already gone is as good as deleted.
        if (rc != TB_OK && rc != TB_NOT_FOUND)
          return Abort(s, cc::WriteFailed(rc, 104, CC_ASSOCIATIONS_TABLE, __FILE__, __LINE__));
        removed.emplace(mgr, profile, stored, object);
      }
      continue;
    }
    // The profile's version follows its newest association.
    if (local) {
      auto it = localVersions.find(profile);
      if (it != localVersions.end()) pver = it->second;
    }
    // An association may not be newer than its profile. For another manager this is only reported,
    // since versions are bumped for local profiles alone.
    if (cc::Cmp64(r.version[4], pver) > 0) {
      s->Report(3477, 3478);
      if (s->fix && local) {
        // Repeats until the profile has caught up: at version 5 with an association at 8, it is
        // bumped until it is no longer below 8. The loop relies on each bump raising pver.
        while (cc::Cmp64(pver, r.version[4]) < 0) {
          if ((rc = CcBumpProfVerNum(s->t, profile.c_str(), &pver)) != 0) {
            OUT_DIAG("Error %d bumping version number.~", rc);
            return Abort(s, rc);
          }
        }
      }
    }
    if (local) localVersions[profile] = pver;
  }
  // Every association has its index row.
  for (const Row& r : rows) {
    // These are still the rows read at the start, so associations added by the first pass are not
    // visited here.
    s->Count();
    const Key key(r.text[0], r.text[1], r.number[2], r.text[3]);
    if (removed.count(key) != 0) continue;
    ColumnVector index[kNameColumns]{};
    // The index key has object and profile in swapped places. These four columns are also the
    // whole index row, so the same array serves the insert below.
    FourKey(index, r.text[0], r.text[3], r.number[2], r.text[1]);
    int has = HasRow(names, index, CC_OBJECT_NAMES_TABLE);
    if (has < 0) return Abort(s, 2);
    if (has) continue;
    s->Report(3479, 3480);
    // A duplicate means that the index row is present after all, which is what the repair wanted.
    if (s->fix && (rc = tbInsert(names, index)) != TB_OK && rc != TB_DUPLICATE)
      return Abort(s, cc::WriteFailed(rc, 102, CC_OBJECT_NAMES_TABLE, __FILE__, __LINE__));
  }
  return Commit(s);
}

// The reverse of the second pass of AuditProfAssoc: each index row must have its association,
// otherwise it is deleted. It has to run after that step to clear the index rows of the
// associations deleted there.
int AuditProfObjectNames(Step* s) {
  TRACE(TR_AUDIT, "Auditing enterprise configuration profile object names.\n");
  TableHandle* assoc = nullptr;
  TableHandle* names = nullptr;
  int rc = 0;
  if (BeginPairStep(s, &assoc, &names, &rc)) return rc;
  std::vector<Row> rows;
  if ((rc = ReadAll(s, names, CC_OBJECT_NAMES_TABLE, kNameColumns, &rows)) != 0) return Abort(s, rc);
  for (const Row& r : rows) {
    s->Count();
    ColumnVector key[kColumns]{};
    // In an index row text[1] is the object and text[3] the profile, so they are swapped to form
    // the association key.
    FourKey(key, r.text[0], r.text[3], r.number[2], r.text[1]);
    int has = HasRow(assoc, key, CC_ASSOCIATIONS_TABLE);
    if (has < 0) return Abort(s, 2);
    if (has) continue;
    s->Report(3481, 3482);
    if (!s->fix) continue;
    ColumnVector index[kNameColumns]{};
    // The row's own order this time, since it is the index row itself that is deleted.
    FourKey(index, r.text[0], r.text[1], r.number[2], r.text[3]);
    rc = tbDelete(names, index, nullptr, 0);
    if (rc != TB_OK && rc != TB_NOT_FOUND)
      return Abort(s, cc::WriteFailed(rc, 104, CC_OBJECT_NAMES_TABLE, __FILE__, __LINE__));
  }
  return Commit(s);
}

// Compares the version recorded in each subscription with that of the manager's profile held here.
// Profiles are only read, so the universe is locked shared; the subscriptions may be updated and
// are locked exclusively.
int AuditSubscriptions(Step* s) {
  TRACE(TR_AUDIT, "Auditing enterprise configuration subscriptions.\n");
  if (Begin(s) != 0) return 2;
  if (cc::LockUniverse(s->t, sLock) != 0 || cc::LockSubscription(s->t, xLock) != 0) return Abort(s, 7);
  TableHandle* subs = nullptr;
  int rc = OpenTable(s, CC_SUBSCRIPTIONS_TABLE, &subs);
  if (rc == 1) return Commit(s);
  if (rc != 0) return Abort(s, rc);
  std::vector<Row> rows;
  if ((rc = ReadAll(s, subs, CC_SUBSCRIPTIONS_TABLE, 5, &rows)) != 0) return Abort(s, rc);
  int managers = 0;
  std::string previous;
  for (const Row& r : rows) {
    s->Count();
    const std::string& mgr = r.text[0];
    // Counts changes of manager from row to row, which is right as long as the rows of one manager
    // are adjacent: A, A, B gives 2. The local server's own rows are not counted.
    if (mgr != CC_LOCAL_SERVER && mgr != previous) ++managers;
    previous = mgr;
    const HiLo64 version = r.version[3];
    // A zero version records nothing to compare. It is also what the repair writes, so a repaired
    // row passes the next audit.
    if ((version.lo == 0 && version.hi == 0) || mgr == CC_LOCAL_SERVER) continue;
    int found = 0;
    HiLo64 cached{0, 0};
    if ((rc = ccTestProfileExists(s->t, mgr.c_str(), r.text[2].c_str(), &found, &cached)) != 0) {
      OUT_DIAG("Error %d testing for existence of profile.~", rc);
      return Abort(s, rc);
    }
    // Only equality is accepted; a recorded version either older or newer than the profile is a
    // mismatch.
    if (found && cc::Cmp64(cached, version) == 0) continue;
    s->Report(3483, 3484);
    if (!s->fix) continue;
    ColumnVector row[kColumns]{};
    row[0] = tbBytesColumn(mgr.data(), mgr.size());
    row[1] = tbBytesColumn(r.text[1].data(), r.text[1].size());
    row[2] = tbBytesColumn(r.text[2].data(), r.text[2].size());
    // The first three columns repeat the row's own values; the version goes back to zero.
    row[3] = tbInt64Column(0, 0);
    if ((rc = tbUpdate(subs, row, 3)) != TB_OK)
      return Abort(s, cc::WriteFailed(rc, 103, CC_SUBSCRIPTIONS_TABLE, __FILE__, __LINE__));
  }
  // Several managers are reported in both modes and never repaired.
  if (managers > 1) outMsgf(3485, s->label);
  return Commit(s);
}

}  // namespace

// The entry point: returns 2 without a control block, otherwise the answer of the first step that
// fails, or 0. A null name is replaced by a default label for the messages.
int ccAudit(const char* auditName, int, AuditControl* control) {
  if (control == nullptr) return 2;
  const char* label = auditName != nullptr ? auditName : "AUDIT DB";
  outMsgf(3470, label);
  Step s{label, control, control->fix != 0};
  // The storage agent's tables are its database server's live catalogue,
  // and its clock is not adjusted in the utility mode: it checks and
  // reports, and repairs nothing.
  if (!pkIsServerRole()) s.fix = false;
  // The order matters: AuditGlobals settles the state that AuditProfiles reads, AuditProfiles
  // removes profiles whose associations AuditProfAssoc then finds extra, and the index rows come
  // after the associations.
  int (*const steps[])(Step*) = {AuditGlobals, AuditProfiles, AuditProfAssoc, AuditProfObjectNames,
                                 AuditSubscriptions};
  for (auto* step : steps) {
    int rc = step(&s);
    // A stop request is looked at only between steps, so a running step finishes and commits
    // first. Stopping after a successful step returns 0.
    if (rc != 0 || control->stop.load() != 0) return rc;
  }
  TRACE(TR_AUDIT, "Exiting ccAudit\n");
  return 0;
}
