// Profiles: the rows of Profiles, their version rule and lock, the cached
// profiles of a managed server, the profile query and the profile list, and
// the SQL view PROFILES. See server/README.md ("Profiles and associations").
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "contract/sql_catalogue.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/sqltab.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "server/cc.h"
#include "server/cc_int.h"
#include "sql/sql.h"
#include "table/tb.h"

namespace {

// Keeps the rows of the Profiles table, keyed by configuration manager and profile name, and
// serves them to callers one at a time, as lists and as an SQL view. Local profiles sit under the
// key CC_LOCAL_SERVER and cached copies under their manager's name, so most operations differ only
// in that key. Changes take the universe lock exclusively before they open the table, while the
// existence and lock tests take it shared and release it again. Changes to a local profile raise
// its version, and the cached side compares versions to decide whether a received copy is written.
// The view reads a sorted list at reset and walks it at fetch, going back to the table only for
// the description.
constexpr int kColumns = 9;
constexpr int kDescription = 2;
constexpr int kVersion = 3;
constexpr int kLockedUntil = 4;
constexpr int kDateBytes = 6;
constexpr int kNoTable = 11;  // tbOpen: no such table

// Six zero bytes in the locked-until column mean that the profile is not locked.
const unsigned char kNoDate[kDateBytes] = {0, 0, 0, 0, 0, 0};
// Six 0xFF bytes mean a lock without an end. LockedNow, CmpEnd and the profile query each treat
// this value apart from ordinary dates.
const unsigned char kLatest[kDateBytes] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A null manager and the name CC_LOCAL_SERVER both mean the local profiles. Mgr turns the null
// into that name for table calls, so the two forms reach the same rows.
bool IsLocal(const char* configMgr) { return configMgr == nullptr || std::strcmp(configMgr, CC_LOCAL_SERVER) == 0; }
const char* Mgr(const char* configMgr) { return configMgr == nullptr ? CC_LOCAL_SERVER : configMgr; }

// Fills the two key columns. The columns may refer to the caller's strings, so keep both strings
// alive until the table call is done.
void Key(ColumnVector* row, const char* configMgr, const char* profile) {
  row[0] = tbStringColumn(Mgr(configMgr));
  row[1] = tbStringColumn(profile);
}

int Open(tmTxnDesc* t, TableHandle** handle) {
  int rc = tbOpen(t, CC_PROFILES_TABLE, handle);
  if (rc == TB_OK) return 0;
  outMsgf(101, __FILE__, __LINE__, rc, CC_PROFILES_TABLE);
  return 2;
}

// A profile row read by key: 0, 4 not found, 2.
int ReadRow(TableHandle* handle, const char* configMgr, const char* profile, ColumnVector* row, char* buffer,
            int size) {
  // The same row array carries the key in and the columns out. Code 4 comes back without a
  // message, because a missing row is an ordinary answer to several callers; other failures are
  // reported here.
  Key(row, configMgr, profile);
  int rc = tbFetch(handle, row, buffer, size);
  if (rc == TB_NOT_FOUND) return 4;
  if (rc == TB_OK) return 0;
  outMsgf(106, __FILE__, __LINE__, rc, CC_PROFILES_TABLE);
  return 2;
}

// Changes one column of an existing row: only the key and that column are filled in, and the
// column number tells tbUpdate which one to write. An update of several columns is therefore
// several calls, and a failure between them leaves the earlier ones made in the transaction.
int WriteColumn(TableHandle* handle, const char* configMgr, const char* profile, int column, ColumnVector value) {
  ColumnVector row[kColumns]{};
  Key(row, configMgr, profile);
  row[column] = value;
  int rc = tbUpdate(handle, row, column);
  return rc == TB_OK ? 0 : cc::TableFailed(rc, 103, CC_PROFILES_TABLE, __LINE__);
}

// Whether a locked-until value still holds at `now`. A column that is not exactly six bytes counts
// as not locked. The end itself is outside the lock: with an end of 12:00:00 the profile is locked
// at 11:59:59 and free at 12:00:00.
bool LockedNow(const ColumnVector& c, const PackedDate& now) {
  if (c.type != TB_COL_STRING || c.value != kDateBytes || c.pointer == nullptr) return false;
  const auto* b = static_cast<const unsigned char*>(c.pointer);
  // Tested before the date is decoded, so a lock without an end never depends on comparing it with
  // the clock.
  if (b[0] == 0xFF && b[1] == 0xFF) return true;
  if (std::memcmp(b, kNoDate, kDateBytes) == 0) return false;
  return CmpDate(now, DateFromBytes(b)) < 0;
}

// A missing or oddly sized column gives DATE_NONE, so callers need no check of their own.
PackedDate DateOf(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.value != kDateBytes || c.pointer == nullptr) return DATE_NONE;
  return DateFromBytes(static_cast<const unsigned char*>(c.pointer));
}

// Compares two dates where six 0xFF bytes are the latest of all.
int CmpEnd(const PackedDate& a, const PackedDate& b) {
  bool aLatest = a.year == DATE_LATEST_YEAR, bLatest = b.year == DATE_LATEST_YEAR;
  if (aLatest || bLatest) return aLatest == bLatest ? 0 : (aLatest ? 1 : -1);
  return CmpDate(a, b);
}

}  // namespace

// ===========================================================================
// Shared helpers of the component
// ===========================================================================

namespace cc {

// Log full and database full are returned without a message, which leaves their report to the
// caller. Other codes are reported with this file's name whatever the caller, which is why
// WriteFailed takes the file as a parameter.
int TableFailed(int rc, int message, const char* table, int line) {
  if (rc == TB_LOG_FULL) return 5;
  if (rc == TB_DB_FULL) return 6;
  outMsgf(message, __FILE__, line, rc, table);
  return 2;
}

int WriteFailed(int rc, int message, const char* table, const char* file, int line) {
  // Message 104 marks a delete, so a full database then falls through to the general report and
  // gives 2 instead of 6.
  if (rc == TB_DB_FULL && message != 104) {
    outMsgf(131);
    return 6;
  }
  if (rc == TB_LOG_FULL) {
    outMsgf(130);
    return 5;
  }
  outMsgf(message, file, line, rc, table);
  return 2;
}

HiLo64 VersionOf(const ColumnVector& c) {
  HiLo64 v{0, 0};
  if (c.type == TB_COL_INT64) {
    v.lo = c.value;
    v.hi = c.high;
  } else if (c.type != TB_COL_NULL) {
    // An integer column that is not 64 bits wide fills only the low half; the high half stays 0.
    v.lo = static_cast<uint32_t>(tbIntColumn(c, 0));
  }
  return v;
}

// The high halves decide first and the low halves only break a tie: high 0 with low 9 is older
// than high 1 with low 1.
int Cmp64(HiLo64 a, HiLo64 b) {
  if (a.hi != b.hi) return a.hi < b.hi ? -1 : 1;
  if (a.lo != b.lo) return a.lo < b.lo ? -1 : 1;
  return 0;
}

// The length comes from the column, not from a terminating zero. A null or non-string column reads
// as an empty string, so callers can't tell the two apart here.
std::string Text(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return "";
  return std::string(static_cast<const char*>(c.pointer), c.value);
}

// Kinds 0 to 6 are stored as 1 to 7, so CC_KIND_DOMAIN (1) is stored as 2 and ConvertFromDBType
// gives 1 again.
int ConvertToDBType(int kind) {
  if (kind >= CC_KIND_ADMIN && kind <= CC_KIND_SERVER_GROUP) return kind + 1;
  OUT_DIAG("Object Type %d not recognized.~", kind);
  return kind;
}

int ConvertFromDBType(int stored) {
  if (stored >= 1 && stored <= 7) return stored - 1;
  OUT_DIAG("Object Type %d not recognized.~", stored);
  return stored;
}

// The subscription key is manager, subscriber, profile. A lookup can use only leading key columns,
// so a profile without a subscriber needs a walk over the manager's rows, while the other cases
// are a single fetch. With both null, any row of the manager counts as found.
int TestSubscription(tmTxnDesc* t, const char* configMgr, const char* subscriber, const char* profile, int lockMode,
                     int* found, HiLo64* version) {
  *found = 0;
  if (version != nullptr) *version = HiLo64{0, 0};
  if (lockMode != 0 && LockSubscription(t, lockMode) != 0) return 7;
  TableHandle* handle = nullptr;
  int rc = tbOpen(t, CC_SUBSCRIPTIONS_TABLE, &handle);
  int result = 0;
  if (rc == TB_OK) {
    ColumnVector row[kColumns]{};
    row[0] = tbStringColumn(configMgr);
    int keys = 1;
    if (subscriber != nullptr) {
      row[1] = tbStringColumn(subscriber);
      keys = 2;
      // The profile is added to the key only behind a subscriber; without one it would leave a gap
      // in the leading columns.
      if (profile != nullptr) {
        row[2] = tbStringColumn(profile);
        keys = 3;
      }
    }
    char buffer[TB_ROW_BUFFER_SIZE];
    if (subscriber == nullptr && profile != nullptr) {
      // Any subscriber of the profile: walk the manager's rows.
      rc = tbSearchBounds(handle, row, 1, 0, row, 1, 0);
      while (rc == TB_OK) {
        ColumnVector r[kColumns]{};
        rc = tbFetchNext(handle, r, buffer, sizeof buffer);
        if (rc == TB_OK && Text(r[2]) == profile) {
          *found = 1;
          if (version != nullptr) *version = VersionOf(r[3]);
          break;
        }
      }
      if (rc != TB_OK && rc != TB_NOT_FOUND) result = TableFailed(rc, 106, CC_SUBSCRIPTIONS_TABLE, __LINE__);
    } else {
      // All three keys name one exact row. Fewer keys take a row that begins with them, and
      // *version is then the version of that row.
      rc = keys == 3 ? tbFetch(handle, row, buffer, sizeof buffer) : tbAbbrev(handle, row, keys, buffer, sizeof buffer);
      if (rc == TB_OK) {
        *found = 1;
        if (version != nullptr) *version = VersionOf(row[3]);
      } else if (rc != TB_NOT_FOUND) {
        result = TableFailed(rc, 106, CC_SUBSCRIPTIONS_TABLE, __LINE__);
      }
    }
  } else if (rc != kNoTable) {
    outMsgf(101, __FILE__, __LINE__, rc, CC_SUBSCRIPTIONS_TABLE);
    result = 2;
  }
  // Reached from the success and failure paths alike once the lock was taken, so a failed read
  // does not keep the shared hold.
  if (lockMode != 0) UnlockSubscription(t);
  return result;
}

}  // namespace cc

// ===========================================================================
// Profile operations
// ===========================================================================

int ccDefineProfile(tmTxnDesc* t, const char* configMgr, const char* profile, const char* description, int locked,
                    uint32_t versionLo, uint32_t versionHi) {
  if (cc::LockUniverse(t, xLock) != 0) return 7;
  TRACE(TR_CC, "Creating profile %s, version num: %d.%d.\n", profile, static_cast<int>(versionHi),
        static_cast<int>(versionLo));
  TableHandle* handle = nullptr;
  if (Open(t, &handle) != 0) return 2;
  ColumnVector row[kColumns]{};
  Key(row, configMgr, profile);
  // A locked profile is stored without its description, even when the caller passed one.
  if (description != nullptr && locked == 0) row[kDescription] = tbStringColumn(description);
  // tbInt64Column takes the high half first, whereas HiLo64 is initialised with the low half
  // first. Swapping them compiles without complaint and stores a wrong version.
  row[kVersion] = tbInt64Column(versionHi, versionLo);
  // Only a cached profile can be created locked. For a local one `locked` sets no lock here;
  // ccLockProfile does that.
  row[kLockedUntil] = tbBytesColumn(locked != 0 && !IsLocal(configMgr) ? kLatest : kNoDate, kDateBytes);
  int rc = tbInsert(handle, row);
  // The insert itself detects a name already in use, so no separate existence test is needed.
  if (rc == TB_DUPLICATE) return 3;
  return rc == TB_OK ? 0 : cc::TableFailed(rc, 102, CC_PROFILES_TABLE, __LINE__);
}

int ccUpdateProfile(tmTxnDesc* t, const char* configMgr, const char* profile, const char* description, int locked,
                    uint32_t versionLo, uint32_t versionHi) {
  if (cc::LockUniverse(t, xLock) != 0) return 7;
  TRACE(TR_CC, "Updating profile %s, version num: %d.%d.\n", profile, static_cast<int>(versionHi),
        static_cast<int>(versionLo));
  TableHandle* handle = nullptr;
  if (Open(t, &handle) != 0) return 2;
  ColumnVector row[kColumns]{};
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = ReadRow(handle, configMgr, profile, row, buffer, sizeof buffer);
  if (rc != 0) return rc;
  const bool local = IsLocal(configMgr);
  // A cached profile received as locked changes only its locked-until column. Its description and
  // version stay, so a later unlocked copy still differs from the stored version and is applied by
  // ccUpdateCachedProfile.
  if (!(locked != 0 && !local)) {
    ColumnVector d{};
    // Without a description the empty column value is written, so the old text does not remain.
    if (description != nullptr) d = tbStringColumn(description);
    if ((rc = WriteColumn(handle, configMgr, profile, kDescription, d)) != 0) return rc;
    HiLo64 v{versionLo, versionHi};
    // Version 0.0 asks for the next version after the stored one: a row at 0.7 becomes 0.8. Any
    // other version is stored as given.
    if (versionLo == 0 && versionHi == 0) v = Incr64(cc::VersionOf(row[kVersion]), 1);
    if ((rc = WriteColumn(handle, configMgr, profile, kVersion, tbInt64Column(v.hi, v.lo))) != 0) return rc;
    // The lock of a local profile belongs to ccLockProfile and ccUnlockProfile, so an update
    // leaves it alone.
    if (local) return 0;
  }
  return WriteColumn(handle, configMgr, profile, kLockedUntil,
                     tbBytesColumn(locked != 0 ? kLatest : kNoDate, kDateBytes));
}

// Brings a cached profile to the received state. A missing one is created, an equal version is
// left alone and a newer one is written. An older one is written only when this server does not
// subscribe to the profile: with 0.5 stored and 0.3 received, a subscribed profile keeps 0.5 and
// an unsubscribed one is updated.
int ccUpdateCachedProfile(tmTxnDesc* t, const char* configMgr, const char* profile, uint32_t versionLo,
                          uint32_t versionHi, const char* description, int locked) {
  int found = 0;
  HiLo64 stored{0, 0};
  int rc = ccTestProfileExists(t, configMgr, profile, &found, &stored);
  if (rc != 0) return rc;
  if (!found) return ccDefineProfile(t, configMgr, profile, description, locked, versionLo, versionHi);
  const int order = cc::Cmp64(HiLo64{versionLo, versionHi}, stored);
  if (order == 0) return 0;
  if (order < 0) {
    int subscribed = 0;
    if ((rc = cc::TestSubscription(t, configMgr, CC_LOCAL_SERVER, profile, sLock, &subscribed, nullptr)) != 0)
      return rc;
    if (subscribed) return 0;
  }
  return ccUpdateProfile(t, configMgr, profile, description, locked, versionLo, versionHi);
}

int ccCopyProfile(tmTxnDesc* t, const char* source, const char* target) {
  int exists = 0;
  int rc = ccTestProfileExists(t, CC_LOCAL_SERVER, target, &exists, nullptr);
  if (rc != 0) return rc;
  // The early test answers without the exclusive lock. The duplicate check at the insert below
  // still covers a target created in between.
  if (exists) return 3;
  if (cc::LockUniverse(t, xLock) != 0) return 7;
  TRACE(TR_CC, "Copying profile %s, to profile %s.\n", source, target);
  TableHandle* handle = nullptr;
  if (Open(t, &handle) != 0) return 2;
  ColumnVector row[kColumns]{};
  char buffer[TB_ROW_BUFFER_SIZE];
  if ((rc = ReadRow(handle, CC_LOCAL_SERVER, source, row, buffer, sizeof buffer)) != 0) return rc;
  // The row just read is inserted again under the new name. Its version restarts at 0.1, and the
  // other columns, the locked-until date among them, go over as read.
  row[1] = tbStringColumn(target);
  row[kVersion] = tbInt64Column(0, 1);
  rc = tbInsert(handle, row);
  if (rc == TB_DUPLICATE) return 3;
  if (rc != TB_OK) return cc::TableFailed(rc, 102, CC_PROFILES_TABLE, __LINE__);
  // The associations follow once the target row exists. A failure here leaves the new row in the
  // transaction, so the caller has to end it accordingly.
  return CcCopyProfAssoc(t, source, target);
}

// Locks a local profile for some minutes, or without an end when `minutes` is 0 or negative. Gives
// 3 when the profile is already locked for longer, 4 when it does not exist.
int ccLockProfile(tmTxnDesc* t, const char* profile, int minutes) {
  int exists = 0;
  int rc = ccTestProfileExists(t, CC_LOCAL_SERVER, profile, &exists, nullptr);
  if (rc != 0) return rc;
  if (!exists) return 4;
  if (cc::LockUniverse(t, xLock) != 0) return 7;
  TRACE(TR_CC, "Locking profile %s.\n", profile);
  TableHandle* handle = nullptr;
  if (Open(t, &handle) != 0) return 2;
  ColumnVector row[kColumns]{};
  char buffer[TB_ROW_BUFFER_SIZE];
  if ((rc = ReadRow(handle, CC_LOCAL_SERVER, profile, row, buffer, sizeof buffer)) != 0) return rc;
  PackedDate end = DATE_LATEST;
  if (minutes > 0) {
    PackedDate now;
    LocalDate(&now);
    end = IncrMins(now, minutes);
  }
  // A lock can be extended but not shortened. With a stored end of 12:00, a request at 11:00 for
  // 30 minutes ends at 11:30 and is refused; one for 60 minutes or more is accepted.
  if (CmpEnd(end, DateOf(row[kLockedUntil])) < 0) return 3;
  unsigned char bytes[kDateBytes];
  DateToBytes(end, bytes);
  // The open end is written as exactly the bytes that LockedNow and the profile query look for,
  // whatever DateToBytes makes of DATE_LATEST.
  if (end.year == DATE_LATEST_YEAR) std::memcpy(bytes, kLatest, kDateBytes);
  if ((rc = WriteColumn(handle, CC_LOCAL_SERVER, profile, kLockedUntil, tbBytesColumn(bytes, kDateBytes))) != 0)
    return rc;
  // Locking counts as a change of the profile. Without a new version a cached copy would compare
  // as equal and the lock would not be taken over.
  return CcBumpProfVerNum(t, profile, nullptr);
}

int ccLockCachedProfile(tmTxnDesc* t, const char* configMgr, const char* profile) {
  int exists = 0;
  int rc = ccTestProfileExists(t, configMgr, profile, &exists, nullptr);
  if (rc != 0) return rc;
  if (!exists) return 4;
  if (cc::LockUniverse(t, xLock) != 0) return 7;
  TRACE(TR_CC, "Locking cached profile %s.\n", profile);
  TableHandle* handle = nullptr;
  if (Open(t, &handle) != 0) return 2;
  // The version is not raised here: a cached row carries its manager's version, and a local
  // increment would upset the comparison in ccUpdateCachedProfile.
  return WriteColumn(handle, configMgr, profile, kLockedUntil, tbBytesColumn(kLatest, kDateBytes));
}

int ccUnlockProfile(tmTxnDesc* t, const char* profile) {
  int exists = 0;
  int rc = ccTestProfileExists(t, CC_LOCAL_SERVER, profile, &exists, nullptr);
  if (rc != 0) return rc;
  if (!exists) return 4;
  if (cc::LockUniverse(t, xLock) != 0) return 7;
  TRACE(TR_CC, "Unlocking profile %s.\n", profile);
  TableHandle* handle = nullptr;
  if (Open(t, &handle) != 0) return 2;
  ColumnVector row[kColumns]{};
  char buffer[TB_ROW_BUFFER_SIZE];
  if ((rc = ReadRow(handle, CC_LOCAL_SERVER, profile, row, buffer, sizeof buffer)) != 0) return rc;
  if ((rc = WriteColumn(handle, CC_LOCAL_SERVER, profile, kLockedUntil, tbBytesColumn(kNoDate, kDateBytes))) != 0)
    return rc;
  // As with locking, the new version lets the cached copies notice the change.
  return CcBumpProfVerNum(t, profile, nullptr);
}

int ccTestProfileLocked(tmTxnDesc* t, const char* profile, int* locked) {
  *locked = 0;
  int exists = 0;
  int rc = ccTestProfileExists(t, CC_LOCAL_SERVER, profile, &exists, nullptr);
  if (rc != 0) return rc;
  if (!exists) return 4;
  if (cc::LockUniverse(t, sLock) != 0) return 7;
  TableHandle* handle = nullptr;
  rc = Open(t, &handle);
  ColumnVector row[kColumns]{};
  char buffer[TB_ROW_BUFFER_SIZE];
  if (rc == 0) rc = ReadRow(handle, CC_LOCAL_SERVER, profile, row, buffer, sizeof buffer);
  if (rc == 0) {
    PackedDate now;
    LocalDate(&now);
    *locked = LockedNow(row[kLockedUntil], now) ? 1 : 0;
  }
  // Errors from Open and ReadRow pass through here too, so the shared hold is released before rc
  // is returned. *locked is then still 0.
  cc::UnlockUniverse(t);
  TRACE(TR_CC, "Test to see if profile %s locked. Results: %d.\n", profile, *locked);
  return rc;
}

// Deletes a profile with its associations. Gives 8 when any subscriber has it and `force` is 0, 18
// when it is a locked local profile on a configuration manager, and 4 when there is no such row.
int ccDeleteProfile(tmTxnDesc* t, const char* configMgr, const char* profile, int force) {
  int subscribed = 0;
  int rc = cc::TestSubscription(t, Mgr(configMgr), nullptr, profile, sLock, &subscribed, nullptr);
  if (rc != 0) return rc;
  if (subscribed && !force) return 8;
  // `force` overrides subscriptions but not a lock. Cached profiles skip this test, so their locks
  // do not stop them from being removed.
  if (ccIsConfigMgr() && IsLocal(configMgr)) {
    int locked = 0;
    if ((rc = ccTestProfileLocked(t, profile, &locked)) != 0) return rc;
    if (locked) return 18;
  }
  if (cc::LockUniverse(t, xLock) != 0) return 7;
  TRACE(TR_CC, "Deleting profile %s, force=%d.\n", profile, force);
  if ((rc = CcDeleteAllProfAssoc(t, Mgr(configMgr), profile)) != 0) return rc;
  TableHandle* handle = nullptr;
  if (Open(t, &handle) != 0) return 2;
  ColumnVector row[kColumns]{};
  Key(row, configMgr, profile);
  rc = tbDelete(handle, row, nullptr, 0);
  if (rc == TB_OK) return 0;
  if (rc == TB_NOT_FOUND) return 4;
  return cc::WriteFailed(rc, 104, CC_PROFILES_TABLE, __FILE__, __LINE__);
}

// Gives `each` the profile names of one configuration manager in order
// while it answers -1: 0 after the last, 2 when a read failed, else what
// `each` answered.
static int EachProfileOf(TableHandle* handle, const char* configMgr,
                         const std::function<int(const std::string&)>& each) {
  // One key column as both bounds covers all rows of the manager, whatever the profile name.
  ColumnVector low[kColumns]{};
  low[0] = tbStringColumn(configMgr);
  int rc = tbSearchBounds(handle, low, 1, 0, low, 1, 0);
  if (rc != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, CC_PROFILES_TABLE);
    return 2;
  }
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[kColumns]{};
    rc = tbFetchNext(handle, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, CC_PROFILES_TABLE);
      return 2;
    }
    // The callback's answer ends the walk unless it is -1, so 0 means a deliberate early stop and
    // looks to the caller like reaching the end.
    if (int answer = each(cc::Text(row[1])); answer != -1) return answer;
  }
}

// The profile names of one configuration manager.
static int ProfilesOf(tmTxnDesc* t, const char* configMgr, std::vector<std::string>* names) {
  TableHandle* handle = nullptr;
  if (Open(t, &handle) != 0) return 2;
  return EachProfileOf(handle, configMgr, [&](const std::string& name) {
    names->push_back(name);
    return -1;
  });
}

// Removes the cached profiles of a manager that are not on the received list. Those this server
// still subscribes to are kept and reported with message 3172.
int ccDeleteCachedProfiles(tmTxnDesc* t, slist received, const char* configMgr) {
  TRACE(TR_CC, "Deleting obsolete profiles.\n");
  if (cc::LockUniverse(t, xLock) != 0) return 7;
  std::vector<std::string> names;
  // The names are collected before anything is deleted, so the walk over Profiles is finished when
  // its rows begin to go.
  int rc = ProfilesOf(t, configMgr, &names);
  if (rc != 0) return rc;
  for (const std::string& name : names) {
    if (CcIsProfileOnList(received, name.c_str())) continue;
    int subscribed = 0;
    if ((rc = cc::TestSubscription(t, configMgr, CC_LOCAL_SERVER, name.c_str(), sLock, &subscribed, nullptr)) != 0)
      return rc;
    if (subscribed) {
      outMsgf(3172, name.c_str());
      continue;
    }
    rc = ccDeleteProfile(t, configMgr, name.c_str(), 1);
    // A row that is already gone (4) is the wanted state, so the loop goes on.
    if (rc != 0 && rc != 4) return rc;
  }
  return 0;
}

// Unlike ccDeleteCachedProfiles, this looks at neither subscriptions nor a received list: every
// profile found under the manager goes, its associations first.
int CcDeleteAllProfiles(tmTxnDesc* t, const char* configMgr) {
  TRACE(TR_CC, "Deleting all cached profiles.\n");
  if (cc::LockUniverse(t, xLock) != 0) return 7;
  std::vector<std::string> names;
  int rc = ProfilesOf(t, configMgr, &names);
  if (rc != 0) return rc;
  TableHandle* handle = nullptr;
  if (Open(t, &handle) != 0) return 2;
  for (const std::string& name : names) {
    TRACE(TR_CC, "Deleting cached profile %s.\n", name.c_str());
    if ((rc = CcDeleteAllProfAssoc(t, configMgr, name.c_str())) != 0) return rc;
    ColumnVector row[kColumns]{};
    Key(row, configMgr, name.c_str());
    rc = tbDelete(handle, row, nullptr, 0);
    if (rc == TB_NOT_FOUND) {
      TRACE(TR_CC, "Cached profile %s not found.\n", name.c_str());
      continue;
    }
    if (rc != TB_OK) return cc::WriteFailed(rc, 104, CC_PROFILES_TABLE, __FILE__, __LINE__);
  }
  return 0;
}

// Looks up one profile, or with a null `profile` asks whether the manager has any. Both outputs
// may be null and are reset first, so they also hold 0 on a failure. Not found is not an error:
// the result is 0 and *found tells.
int ccTestProfileExists(tmTxnDesc* t, const char* configMgr, const char* profile, int* found, HiLo64* version) {
  if (found != nullptr) *found = 0;
  if (version != nullptr) *version = HiLo64{0, 0};
  if (cc::LockUniverse(t, sLock) != 0) return 7;
  TableHandle* handle = nullptr;
  int rc = tbOpen(t, CC_PROFILES_TABLE, &handle);
  int result = 0;
  if (rc == TB_OK) {
    ColumnVector row[kColumns]{};
    Key(row, configMgr, profile != nullptr ? profile : "");
    char buffer[TB_ROW_BUFFER_SIZE];
    // With a null profile only the first key column takes part, so the empty name put into the key
    // does not matter.
    rc = profile != nullptr ? tbFetch(handle, row, buffer, sizeof buffer)
                            : tbAbbrev(handle, row, 1, buffer, sizeof buffer);
    if (rc == TB_OK) {
      if (found != nullptr) *found = 1;
      if (version != nullptr) *version = cc::VersionOf(row[kVersion]);
    } else if (rc != TB_NOT_FOUND) {
      outMsgf(106, __FILE__, __LINE__, rc, CC_PROFILES_TABLE);
      result = 2;
    }
  } else if (rc != kNoTable) {
    outMsgf(101, __FILE__, __LINE__, rc, CC_PROFILES_TABLE);
    result = 2;
  }
  // Every path after the lock comes through here. Callers that go on to change the table take the
  // exclusive lock themselves.
  cc::UnlockUniverse(t);
  return result;
}

// Finds the profiles of one manager that match a pattern, ignoring the pattern's case by raising
// it to upper case. With a null `list` it only tells whether there is a match. A wildcard in the
// manager's name is refused with 2, since the name is used as an exact key.
int ccMatchProfiles(tmTxnDesc* t, const char* configMgr, const char* pattern, int* found, slist* list) {
  if (found != nullptr) *found = 0;
  if (configMgr != nullptr && (std::strchr(configMgr, '*') != nullptr || std::strchr(configMgr, '?') != nullptr))
    return 2;
  // A copy is needed because the conversions below work in place. A null pattern becomes "*",
  // which matches every name.
  std::string encoded = pattern != nullptr ? pattern : "*";
  StrUpper(encoded.data());
  EncodePattern(encoded.data(), static_cast<int>(encoded.size()));
  const int length = static_cast<int>(encoded.size());
  const int prefix = MaxPrefix(encoded.data(), length);
  TableHandle* handle = nullptr;
  int rc = tbOpen(t, CC_PROFILES_TABLE, &handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, CC_PROFILES_TABLE);
    return 2;
  }
  return EachProfileOf(handle, Mgr(configMgr), [&](const std::string& name) {
    // Names come in order, so once one sorts above the pattern's fixed beginning no later name can
    // match. For PROD* the walk ends at PROE.
    if (prefix > 0 && name.compare(0, static_cast<size_t>(prefix), encoded, 0, static_cast<size_t>(prefix)) > 0)
      return 0;
    if (!Match(name.data(), static_cast<int>(name.size()), encoded.data(), length)) return -1;
    if (found != nullptr) *found = 1;
    // Without a list one match settles the question, and 0 ends the walk early.
    if (list == nullptr) return 0;
    slist grown = AddString(name.c_str(), *list);
    if (grown == nullptr) return 2;
    *list = grown;
    return -1;
  });
}

// Raises a local profile's version by one and optionally returns the new value. *version is set
// only after the row was written.
int CcBumpProfVerNum(tmTxnDesc* t, const char* profile, HiLo64* version) {
  if (cc::LockUniverse(t, xLock) != 0) return 7;
  TableHandle* handle = nullptr;
  if (Open(t, &handle) != 0) return 2;
  ColumnVector row[kColumns]{};
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = ReadRow(handle, CC_LOCAL_SERVER, profile, row, buffer, sizeof buffer);
  if (rc != 0) return rc;
  HiLo64 v = Incr64(cc::VersionOf(row[kVersion]), 1);
  TRACE(TR_CC, "Bumping Profile %s version number to: %d.%d.\n", profile, static_cast<int>(v.hi),
        static_cast<int>(v.lo));
  if ((rc = WriteColumn(handle, CC_LOCAL_SERVER, profile, kVersion, tbInt64Column(v.hi, v.lo))) != 0) return rc;
  if (version != nullptr) *version = v;
  return 0;
}

// Stores the version exactly as given. 0.0 has no special meaning here, unlike in ccUpdateProfile.
int CcSetProfVerNum(tmTxnDesc* t, const char* configMgr, const char* profile, uint32_t versionLo, uint32_t versionHi) {
  if (cc::LockUniverse(t, xLock) != 0) return 7;
  TRACE(TR_CC, "Setting Profile %s version number to: %d.%d.\n", profile, static_cast<int>(versionHi),
        static_cast<int>(versionLo));
  TableHandle* handle = nullptr;
  if (Open(t, &handle) != 0) return 2;
  return WriteColumn(handle, configMgr, profile, kVersion, tbInt64Column(versionHi, versionLo));
}

// IsStringInList gives a position, and the first entry is at 0, so the test must be >= 0.
int CcIsProfileOnList(slist list, const char* name) { return IsStringInList(name, list) >= 0 ? 1 : 0; }

// ===========================================================================
// Profile query
// ===========================================================================

int ccOpenProfileQuery(tmTxnDesc* t, ProfileQueryBlock* q) {
  q->transaction = t;
  q->handle = nullptr;
  q->last[0] = '\0';
  q->started = 0;
  if (cc::LockUniverse(t, sLock) != 0) return 7;
  int rc = tbOpen(t, CC_PROFILES_TABLE, &q->handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, CC_PROFILES_TABLE);
    // A failed open gives the hold back at once.
    cc::UnlockUniverse(t);
    return 2;
  }
  return 0;
}

// Gives the next profile of the manager that matches, or 14 after the last. The pattern goes to
// Match as it stands, so the caller must have encoded it as ccMatchProfiles does.
int ccGetNextProfile(ProfileQueryBlock* q) {
  std::string mgr(q->configMgr, static_cast<size_t>(q->configMgrLength));
  for (;;) {
    // Positioned again after the profile returned last, so that the
    // caller may change the tables between steps.
    ColumnVector low[kColumns]{};
    low[0] = tbBytesColumn(mgr.data(), mgr.size());
    int lowCount = 1, lowFlag = 0;
    if (q->started) {
      low[1] = tbStringColumn(q->last);
      lowCount = 2;
      // Flag 1 leaves the bound itself out. With 0 the search would find the row in q->last again
      // and the query would never advance.
      lowFlag = 1;
    }
    ColumnVector high[kColumns]{};
    high[0] = low[0];
    int rc = tbSearchBounds(q->handle, low, lowCount, lowFlag, high, 1, 0);
    if (rc != TB_OK) {
      outMsgf(105, __FILE__, __LINE__, CC_PROFILES_TABLE);
      return 2;
    }
    ColumnVector row[kColumns]{};
    rc = tbFetchNext(q->handle, row, q->buffer, sizeof q->buffer);
    if (rc == TB_NOT_FOUND) return 14;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, CC_PROFILES_TABLE);
      return 2;
    }
    q->started = 1;
    // The name is remembered before the pattern is tested, so a row that does not match is also
    // passed over in the next round.
    tbTextColumn(row[1], q->last, sizeof q->last);
    const auto* name = static_cast<const char*>(row[1].pointer);
    if (q->pattern != nullptr && !Match(name, static_cast<int>(row[1].value), q->pattern, q->patternLength)) continue;
    q->outConfigMgr = static_cast<const char*>(row[0].pointer);
    q->outConfigMgrLength = static_cast<int32_t>(row[0].value);
    q->outProfile = name;
    q->outProfileLength = static_cast<int32_t>(row[1].value);
    // An empty description and a null one both come out as a null pointer with length 0.
    q->outDescription = row[kDescription].type == TB_COL_STRING && row[kDescription].value > 0
                            ? static_cast<const char*>(row[kDescription].pointer)
                            : nullptr;
    q->outDescriptionLength = q->outDescription != nullptr ? static_cast<int32_t>(row[kDescription].value) : 0;
    q->version = cc::VersionOf(row[kVersion]);
    q->lockedUntil = DateOf(row[kLockedUntil]);
    if (row[kLockedUntil].type == TB_COL_STRING && row[kLockedUntil].value == kDateBytes &&
        std::memcmp(row[kLockedUntil].pointer, kLatest, kDateBytes) == 0)
      q->lockedUntil = DATE_LATEST;
    q->subscribed = 0;
    // Only a managed server can subscribe, so elsewhere the field stays 0 and the lookup is
    // spared. q->last is used because it is a terminated string, while the column's name comes
    // with a length.
    if (ccIsManagedServer()) {
      int found = 0;
      rc = cc::TestSubscription(q->transaction, mgr.c_str(), CC_LOCAL_SERVER, q->last, sLock, &found, nullptr);
      if (rc != 0) return rc;
      q->subscribed = found;
    }
    return 0;
  }
}

int ccCloseProfileQuery(ProfileQueryBlock* q) {
  if (q->transaction != nullptr) cc::UnlockUniverse(q->transaction);
  // Cleared so that a second close does not release the hold again.
  q->transaction = nullptr;
  return 0;
}

// ===========================================================================
// Profile list
// ===========================================================================

namespace {

// One row held until sorting is done; configMgr is already the name to show, and `local` remembers
// that the key was CC_LOCAL_SERVER.
struct ListEntry {
  std::string configMgr;
  int32_t local;
  std::string profile;
  HiLo64 version;
  int32_t locked;
};

}  // namespace

// Accepts any part as null, so it can also release a list that was only partly built.
void CcFreeProfileList(slist configMgrs, int32_t* local, slist profiles, HiLo64* versions, int32_t* locked) {
  if (configMgrs != nullptr) PK_FREE(configMgrs);
  if (local != nullptr) PK_FREE(local);
  if (profiles != nullptr) PK_FREE(profiles);
  if (versions != nullptr) PK_FREE(versions);
  if (locked != nullptr) PK_FREE(locked);
}

// Reads all profiles, local and cached, into parallel lists: position i in each describes the same
// profile. The versions and lock flags are optional. Gives 1 when memory runs out and 2 when the
// table fails, and on success the caller releases the lists with CcFreeProfileList.
int CcGetProfileList(tmTxnDesc* t, const char* serverName, int* count, slist* configMgrs, int32_t** local,
                     slist* profiles, HiLo64** versions, int32_t** locked) {
  *count = 0;
  *configMgrs = nullptr;
  *local = nullptr;
  *profiles = nullptr;
  if (versions != nullptr) *versions = nullptr;
  if (locked != nullptr) *locked = nullptr;
  TableHandle* handle = nullptr;
  int rc = tbOpenScan(t, CC_PROFILES_TABLE, &handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, CC_PROFILES_TABLE);
    return 2;
  }
  if (tbSearchBounds(handle, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, CC_PROFILES_TABLE);
    tbCloseScan(t, handle);
    return 2;
  }
  PackedDate now;
  // Taken once, so all rows are judged against the same moment.
  LocalDate(&now);
  std::vector<ListEntry> entries;
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[kColumns]{};
    rc = tbFetchNext(handle, row, buffer, sizeof buffer);
    if (rc != TB_OK) break;
    ListEntry e;
    e.configMgr = cc::Text(row[0]);
    e.local = e.configMgr == CC_LOCAL_SERVER ? 1 : 0;
    // The shown name replaces the key before sorting. With the server name SRV5, local profiles
    // therefore come between those of SRV1 and SRV9.
    if (e.local) e.configMgr = serverName != nullptr ? serverName : "";
    e.profile = cc::Text(row[1]);
    e.version = cc::VersionOf(row[kVersion]);
    e.locked = LockedNow(row[kLockedUntil], now) ? 1 : 0;
    entries.push_back(e);
  }
  tbCloseScan(t, handle);
  // Not found is the normal end of the scan; other codes are errors. The scan is closed before
  // either is handled.
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, CC_PROFILES_TABLE);
    return 2;
  }
  // Local and cached profiles together are ordered by the manager's name;
  // equal names keep the order read.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ListEntry& a, const ListEntry& b) { return a.configMgr < b.configMgr; });
  const size_t n = entries.size();
  // Undoes everything built so far and resets the outputs, so the caller finds no pointer to freed
  // memory.
  auto fail = [&](const char* what, size_t size) {
    outMsgf(132, __FILE__, __LINE__, what, static_cast<int>(size));
    CcFreeProfileList(*configMgrs, *local, *profiles, versions != nullptr ? *versions : nullptr,
                      locked != nullptr ? *locked : nullptr);
    *configMgrs = nullptr;
    *local = nullptr;
    *profiles = nullptr;
    if (versions != nullptr) *versions = nullptr;
    if (locked != nullptr) *locked = nullptr;
    *count = 0;
    return 1;
  };
  // Rounds up to a multiple of 32 that is above n: 0 gives 32, 31 gives 32 and 32 gives 64. An
  // empty table therefore never asks for zero bytes.
  const size_t slots = (n / 32 + 1) * 32;
  *local = static_cast<int32_t*>(PK_ALLOC(slots * sizeof(int32_t)));
  if (*local == nullptr) return fail("isCONFIG", slots * sizeof(int32_t));
  if (versions != nullptr && (*versions = static_cast<HiLo64*>(PK_ALLOC(slots * sizeof(HiLo64)))) == nullptr)
    return fail("versionList", slots * sizeof(HiLo64));
  if (locked != nullptr && (*locked = static_cast<int32_t*>(PK_ALLOC(slots * sizeof(int32_t)))) == nullptr)
    return fail("lockList", slots * sizeof(int32_t));
  for (size_t i = 0; i < n; ++i) {
    slist m = AddString(entries[i].configMgr.c_str(), *configMgrs);
    // The new list is held apart until it is known to be good, so *configMgrs is not overwritten
    // with null before the failure path uses it.
    if (m == nullptr) return fail("configList", 9999);
    *configMgrs = m;
    slist p = AddString(entries[i].profile.c_str(), *profiles);
    if (p == nullptr) return fail("profileList", 9999);
    *profiles = p;
    (*local)[i] = entries[i].local;
    if (versions != nullptr) (*versions)[i] = entries[i].version;
    if (locked != nullptr) (*locked)[i] = entries[i].locked;
  }
  *count = static_cast<int>(n);
  return 0;
}

namespace cc {

int OpenProfileList(ProfileListCursor* c, void* context, const char* table, bool scan) {
  c->transaction = static_cast<tmTxnDesc*>(context);
  ccGetStatusInfo(&c->configMgr, &c->managed, nullptr, nullptr);
  // On a server with neither role the table is not opened and the handle stays null.
  // ResetProfileList makes the same test, so such a view simply has no rows.
  if (!c->configMgr && !c->managed) return 0;
  admGetServerName(c->serverName);
  int rc = scan ? tbOpenScan(c->transaction, table, &c->handle) : tbOpen(c->transaction, table, &c->handle);
  if (rc != TB_OK) outMsgf(101, __FILE__, __LINE__, rc, table);
  return rc;
}

// Setting count to 0 as well makes a fetch after this end at once instead of reading freed lists.
// The role and table handle stay for the next reset.
void FreeProfileList(ProfileListCursor* c) {
  CcFreeProfileList(c->configMgrs, c->local, c->profiles, nullptr, c->locked);
  c->configMgrs = nullptr;
  c->local = nullptr;
  c->profiles = nullptr;
  c->locked = nullptr;
  c->count = 0;
  c->index = 0;
}

int ResetProfileList(ProfileListCursor* c, bool withLocked) {
  FreeProfileList(c);
  if (!c->configMgr && !c->managed) return 0;
  return CcGetProfileList(c->transaction, c->serverName, &c->count, &c->configMgrs, &c->local, &c->profiles, nullptr,
                          withLocked ? &c->locked : nullptr);
}

}  // namespace cc

// ===========================================================================
// SQL view PROFILES
// ===========================================================================

namespace {

constexpr int kYesNoType = 2;  // the catalogue's YESNO_TYPE

struct pfQueryDesc : cc::ProfileListCursor {};

}  // namespace

// The order of the columns is the order of the v[] positions in ccPROFILES_Fetch; change both
// together.
const SqlColumnDesc ccPROFILES_ColumnVect[CC_PROFILES_DEGREE] = {
    {"CONFIG_MANAGER", SQL_TYPE_VARCHAR, 64, 0, 0, 25133},
    {"PROFILE_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, 25134},
    {"LOCKED", SQL_TYPE_ENUMERATED, kYesNoType, 0, 0, 23297},
    {"DESCRIPTION", SQL_TYPE_VARCHAR, 255, 0, 1, 23236},
};
const SqlIndexDesc ccPROFILES_IndexVect[2] = {{0, 0}, {1, 0}};

int ccPROFILES_Open(void*, void* context, void** cursor) {
  *cursor = nullptr;
  auto* c = static_cast<pfQueryDesc*>(PK_ALLOC(sizeof(pfQueryDesc)));
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "pfQueryDesc", static_cast<int>(sizeof(pfQueryDesc)));
    return SQL_TABLE_FAILURE;
  }
  // Required, since the first reset frees whatever list pointers the cursor holds; they must be
  // null by then.
  std::memset(static_cast<void*>(c), 0, sizeof *c);
  if (cc::OpenProfileList(c, context, CC_PROFILES_TABLE, false) != TB_OK) {
    PK_FREE(c);
    return SQL_TABLE_FAILURE;
  }
  *cursor = c;
  return 0;
}

int ccPROFILES_Reset(void* cursor, void*, SqlValue**, int, int) {
  auto* c = static_cast<pfQueryDesc*>(cursor);
  if (c == nullptr) return SQL_TABLE_FAILURE;
  // The lock flags are asked for because the fetch reads c->locked without a null check.
  return cc::ResetProfileList(c, true) == 0 ? 0 : SQL_TABLE_FAILURE;
}

// Gives the next row of the list read at the last reset. A null entry in v is a column that was
// not asked for.
int ccPROFILES_Fetch(void* cursor, void*, SqlValue** v) {
  auto* c = static_cast<pfQueryDesc*>(cursor);
  if (c == nullptr) return SQL_TABLE_FAILURE;
  if (c->index >= c->count) return SQL_NO_MORE_ROWS;
  const int i = c->index++;
  const char* mgr = c->configMgrs[i];
  const char* profile = c->profiles[i];
  if (v[0] != nullptr) v[0]->vector->FromChar(v[0], mgr, static_cast<int>(std::strlen(mgr)));
  if (v[1] != nullptr) v[1]->vector->FromChar(v[1], profile, static_cast<int>(std::strlen(profile)));
  if (v[2] != nullptr) v[2]->vector->SetEnum(v[2], c->locked[i] ? 1 : 0);
  // The description is not part of the list, so it costs a read by key, made only when the column
  // is wanted.
  if (v[3] != nullptr) {
    ColumnVector row[kColumns]{};
    char buffer[TB_ROW_BUFFER_SIZE];
    // For a local profile `mgr` is the shown server name, not the key, so the key has to be put
    // back.
    int rc = ReadRow(c->handle, c->local[i] ? CC_LOCAL_SERVER : mgr, profile, row, buffer, sizeof buffer);
    if (rc != 0) {
      // The profile was listed at the reset but its row is gone now. ReadRow does not report that
      // case, so it is reported here; other failures already have their message.
      if (rc == 4) outMsgf(106, __FILE__, __LINE__, TB_NOT_FOUND, CC_PROFILES_TABLE);
      return SQL_TABLE_FAILURE;
    }
    if (row[kDescription].type == TB_COL_STRING && row[kDescription].value > 0)
      v[3]->vector->FromChar(v[3], static_cast<const char*>(row[kDescription].pointer),
                             static_cast<int>(row[kDescription].value));
    else
      v[3]->vector->SetNull(v[3]);
  }
  return 0;
}

void ccPROFILES_Close(void* cursor, void*) {
  auto* c = static_cast<pfQueryDesc*>(cursor);
  if (c == nullptr) return;
  // The lists are separate allocations and must go before the cursor that points to them.
  cc::FreeProfileList(c);
  PK_FREE(c);
}
