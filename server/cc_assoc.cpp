// Profile associations: the pairs of rows in Profile.Associations and its
// inverted index Profile.Object.Names, the checks every owner of a
// distributable object makes before a change (ccChangeObject,
// ccIsManagedObject, ccGetObjectProfile), the deletion of managed objects
// through their owners, the association query and the SQL view
// PROF_ASSOCIATIONS. See server/README.md ("Profiles and associations").
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "contract/sql_catalogue.h"
#include "identity/ident.h"
#include "identity/option_sets.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/sqltab.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "policy/pm.h"
#include "schedule/cs.h"
#include "server/cc.h"
#include "server/cc_int.h"
#include "server/srvdef_cmds.h"
#include "sql/sql.h"
#include "table/tb.h"

namespace {

// Row arrays for the association table have this many columns. The code here fills the four key
// columns and the version and leaves the rest zeroed by the {} initialiser.
constexpr int kAssocColumns = 9;
constexpr int kNameColumns = 4;
// Position of the version column in an association row, directly after the four key columns.
// SetVersion also hands it to tbUpdate as the column to write.
constexpr int kVersion = 4;
// The match-all name as a text with its zero, so that it can be bound as an object name like any
// other.
const char kAllText[2] = {static_cast<char>(CC_MATCH_ALL), '\0'};

bool IsAll(const std::string& name) { return name.size() == 1 && static_cast<unsigned char>(name[0]) == CC_MATCH_ALL; }
bool IsAll(const char* name) { return name != nullptr && static_cast<unsigned char>(name[0]) == CC_MATCH_ALL; }
// A null name and the local marker both mean this server's own profiles. Callers turn either into
// CC_LOCAL_SERVER before they build a key.
bool IsLocal(const char* configMgr) { return configMgr == nullptr || std::strcmp(configMgr, CC_LOCAL_SERVER) == 0; }

// The two tables hold the same associations in different key orders: assoc by manager, profile,
// kind, object; names by manager, object, kind, profile. The first answers what a profile
// contains, the second which profiles name an object. Whatever adds or removes an association must
// change both, or the two answers drift apart.
struct Tables {
  TableHandle* assoc = nullptr;
  TableHandle* names = nullptr;
};

// Returns 0 only with both handles set. After a 2 the names handle must not be used, and the
// message has been written already.
int OpenBoth(tmTxnDesc* t, Tables* tables) {
  int rc = tbOpen(t, CC_ASSOCIATIONS_TABLE, &tables->assoc);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, CC_ASSOCIATIONS_TABLE);
    return 2;
  }
  rc = tbOpen(t, CC_OBJECT_NAMES_TABLE, &tables->names);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, CC_OBJECT_NAMES_TABLE);
    return 2;
  }
  return 0;
}

// The key columns of an association and of its index row; the texts are
// not copied, so they must outlive the row.
void AssocKey(ColumnVector* row, const char* mgr, const char* profile, int stored, const char* object) {
  row[0] = tbStringColumn(mgr);
  row[1] = tbStringColumn(profile);
  row[2] = tbInt16Column(stored);
  row[3] = tbStringColumn(object);
}
void NameKey(ColumnVector* row, const char* mgr, const char* object, int stored, const char* profile) {
  row[0] = tbStringColumn(mgr);
  row[1] = tbStringColumn(object);
  row[2] = tbInt16Column(stored);
  row[3] = tbStringColumn(profile);
}
// The two overloads let the templates below take any mix of C strings and std::string for the
// three texts.
const char* CStr(const char* s) { return s; }
const char* CStr(const std::string& s) { return s.c_str(); }
// The inner call passes three const char* values, for which the plain function is preferred over
// the template, so this does not call itself. The rule about lifetimes holds here too: a temporary
// std::string given as an argument would leave the row with a dangling pointer.
template <class A, class B, class C>
void AssocKey(ColumnVector* row, const A& mgr, const B& profile, int stored, const C& object) {
  AssocKey(row, CStr(mgr), CStr(profile), stored, CStr(object));
}
template <class A, class B, class C>
void NameKey(ColumnVector* row, const A& mgr, const B& object, int stored, const C& profile) {
  NameKey(row, CStr(mgr), CStr(object), stored, CStr(profile));
}


// One association row as read.
struct Assoc {
  // The texts are copies, so a row stays usable after the next fetch and while the tables are
  // being changed. The kind is kept in its database form, as the keys need it;
  // cc::ConvertFromDBType gives the kind that callers use.
  std::string mgr;
  std::string profile;
  int stored = 0;
  std::string object;
  HiLo64 version{0, 0};
};

// The association rows whose leading `keys` key columns equal `key`.
int ScanAssocs(TableHandle* handle, const ColumnVector* key, int keys, std::vector<Assoc>* out) {
  ColumnVector bound[kAssocColumns]{};
  // Only the leading columns are copied, so callers may put placeholders such as 0 or "" into the
  // key columns beyond `keys`. With 3 keys the scan covers one kind of one profile, with 2 the
  // whole profile, with 1 every profile of the manager.
  for (int i = 0; i < keys; ++i) bound[i] = key[i];
  // The same key serves as the lower and the upper bound, which limits the scan to rows that equal
  // it in the leading columns.
  int rc = tbSearchBounds(handle, bound, keys, 0, bound, keys, 0);
  if (rc != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, CC_ASSOCIATIONS_TABLE);
    return 2;
  }
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[kAssocColumns]{};
    rc = tbFetchNext(handle, row, buffer, sizeof buffer);
    // Running out of rows is the normal end. An empty range therefore gives 0 and adds nothing to
    // *out.
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, CC_ASSOCIATIONS_TABLE);
      return 2;
    }
    Assoc a;
    a.mgr = cc::Text(row[0]);
    a.profile = cc::Text(row[1]);
    a.stored = tbIntColumn(row[2], 0);
    a.object = cc::Text(row[3]);
    a.version = cc::VersionOf(row[kVersion]);
    // All rows are collected before the caller sees one, so callers can delete or insert
    // associations while they walk the result without disturbing an open scan.
    out->push_back(a);
  }
}

// The profiles whose index rows name (mgr, object, stored kind).
int ProfilesNaming(TableHandle* names, const std::string& mgr, const std::string& object, int stored,
                   std::vector<std::string>* out) {
  ColumnVector bound[kNameColumns]{};
  // The profile is left empty because only the first three columns bound the scan. It is the last
  // key column of the index, so every profile that names the object lies in one range.
  NameKey(bound, mgr, object, stored, "");
  int rc = tbSearchBounds(names, bound, 3, 0, bound, 3, 0);
  if (rc != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, CC_OBJECT_NAMES_TABLE);
    return 2;
  }
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[kNameColumns]{};
    rc = tbFetchNext(names, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, CC_OBJECT_NAMES_TABLE);
      return 2;
    }
    out->push_back(cc::Text(row[3]));
  }
}

// Deletes one pair; a missing association row is 2 (`missing` tells).
int DeletePair(Tables& tables, const std::string& mgr, const std::string& profile, int stored,
               const std::string& object, bool* missing) {
  if (missing != nullptr) *missing = false;
  ColumnVector row[kAssocColumns]{};
  AssocKey(row, mgr, profile, stored, object);
  int rc = tbDelete(tables.assoc, row, nullptr, 0);
  // Callers that pass `missing` want to tell an absent association from a real failure, and get
  // the flag without a message. With a null `missing` the absent row goes through cc::WriteFailed
  // like any other error.
  if (rc == TB_NOT_FOUND && missing != nullptr) {
    *missing = true;
    return 2;
  }
  if (rc != TB_OK) return cc::WriteFailed(rc, 104, CC_ASSOCIATIONS_TABLE, __FILE__, __LINE__);
  ColumnVector index[kNameColumns]{};
  NameKey(index, mgr, object, stored, profile);
  rc = tbDelete(tables.names, index, nullptr, 0);
  // An absent index row is accepted, since the aim is that neither row remains. Only the
  // association row has to exist.
  if (rc != TB_OK && rc != TB_NOT_FOUND) return cc::WriteFailed(rc, 104, CC_OBJECT_NAMES_TABLE, __FILE__, __LINE__);
  return 0;
}

int InsertPair(Tables& tables, const std::string& mgr, const std::string& profile, int stored,
               const std::string& object, HiLo64 version, bool skipIndexOnDuplicate, bool* duplicate) {
  // *duplicate is set when either row was there already, and the result is still 0, so a caller
  // that cares must look at the flag.
  if (duplicate != nullptr) *duplicate = false;
  ColumnVector row[kAssocColumns]{};
  AssocKey(row, mgr, profile, stored, object);
  row[kVersion] = tbInt64Column(version.hi, version.lo);
  int rc = tbInsert(tables.assoc, row);
  if (rc == TB_DUPLICATE) {
    if (duplicate != nullptr) *duplicate = true;
    // With skipIndexOnDuplicate the index is left alone once the association row exists. Without
    // it the index insert is still tried, which adds an index row that was absent. In both cases
    // the version of the existing association row stays as it was.
    if (skipIndexOnDuplicate) return 0;
  } else if (rc != TB_OK) {
    return cc::WriteFailed(rc, 102, CC_ASSOCIATIONS_TABLE, __FILE__, __LINE__);
  }
  ColumnVector index[kNameColumns]{};
  NameKey(index, mgr, object, stored, profile);
  rc = tbInsert(tables.names, index);
  if (rc == TB_DUPLICATE) {
    if (duplicate != nullptr) *duplicate = true;
    return 0;
  }
  return rc == TB_OK ? 0 : cc::WriteFailed(rc, 102, CC_OBJECT_NAMES_TABLE, __FILE__, __LINE__);
}

// Writes a new version into an association row.
int SetVersion(TableHandle* assoc, const std::string& mgr, const std::string& profile, int stored,
               const std::string& object, HiLo64 v) {
  ColumnVector row[kAssocColumns]{};
  AssocKey(row, mgr, profile, stored, object);
  row[kVersion] = tbInt64Column(v.hi, v.lo);
  // Only the association table carries a version, so the index row needs no change here.
  int rc = tbUpdate(assoc, row, kVersion);
  return rc == TB_OK ? 0 : cc::WriteFailed(rc, 103, CC_ASSOCIATIONS_TABLE, __FILE__, __LINE__);
}

std::string ThisConfigMgr() {
  char name[CC_NAME_SIZE] = "";
  // An empty string stands for having no configuration manager. ccIsManagedObject relies on that
  // to answer early.
  if (ccGetConfigMgr(name) != 0) return "";
  return name;
}

// The change of one local object applied to one profile that names it.
using ProfileStep = int (*)(tmTxnDesc* t, Tables& tables, const std::string& profile, int stored,
                            const std::string& name, int kind);

// An added object: an explicit association (an existing one only takes the
// profile's new version).
int AddTo(tmTxnDesc* t, Tables& tables, const std::string& p, int stored, const std::string& name, int kind) {
  HiLo64 v{0, 0};
  // The bump comes first because the association row is to carry the version that the profile gets
  // from this change.
  int rc = CcBumpProfVerNum(t, p.c_str(), &v);
  if (rc != 0) return rc;
  TRACE(TR_CC, "Adding profassoc %s of type %d in profile %s.\n", name.c_str(), kind, p.c_str());
  bool duplicate = false;
  rc = InsertPair(tables, CC_LOCAL_SERVER, p, stored, name, v, true, &duplicate);
  if (rc != 0) return rc;
  if (duplicate) {
    // The association is there already: its version follows the profile.
    if ((rc = SetVersion(tables.assoc, CC_LOCAL_SERVER, p, stored, name, v)) != 0) return rc;
  }
  return 0;
}

// An updated object: the association takes the profile's new version.
int UpdateIn(tmTxnDesc* t, Tables& tables, const std::string& p, int stored, const std::string& name,
             int kind) {
  ColumnVector row[kAssocColumns]{};
  AssocKey(row, CC_LOCAL_SERVER, p, stored, name);
  char buffer[TB_ROW_BUFFER_SIZE];
  // The row is looked up only to make sure that it exists before the profile's version is raised.
  // The index has just named this pair, so an absent association row means that the tables
  // disagree, and it ends in 2.
  int rc = tbFetch(tables.assoc, row, buffer, sizeof buffer);
  if (rc != TB_OK) {
    outMsgf(106, __FILE__, __LINE__, rc, CC_ASSOCIATIONS_TABLE);
    return 2;
  }
  HiLo64 v{0, 0};
  if ((rc = CcBumpProfVerNum(t, p.c_str(), &v)) != 0) return rc;
  TRACE(TR_CC, "Updating profassoc %s of type %d in profile %s.\n", name.c_str(), kind, p.c_str());
  return SetVersion(tables.assoc, CC_LOCAL_SERVER, p, stored, name, v);
}

// A deleted object: its pair goes, the profile's version rises.
int DeleteFrom(tmTxnDesc* t, Tables& tables, const std::string& p, int stored, const std::string& name,
               int kind) {
  TRACE(TR_CC, "Deleting profassoc %s of type %d from profile %s.\n", name.c_str(), kind, p.c_str());
  // The null `missing` makes an absent association row a reported failure, because the index has
  // just named the pair. The version is raised only after the pair is gone; no row is left that
  // would need the new number.
  int rc = DeletePair(tables, CC_LOCAL_SERVER, p, stored, name, nullptr);
  if (rc != 0) return rc;
  return CcBumpProfVerNum(t, p.c_str(), nullptr);
}

// Applies `step` to every local profile with an association of the kind
// named `named` (the object's own name, or the match-all name for an added
// object), with both tables open and the universe locked to change: 0, or
// a code.
int ObjectChanged(tmTxnDesc* t, const std::string& name, int kind, int* inProfile, const std::string& named,
                  ProfileStep step) {
  // `named` selects the profiles and `name` is what the step works on. For an added object they
  // differ: the index is searched for the match-all name, and each profile found then gets a row
  // for the object's own name.
  const int stored = cc::ConvertToDBType(kind);
  Tables tables;
  if (OpenBoth(t, &tables) != 0) return 2;
  std::vector<std::string> profiles;
  int rc = ProfilesNaming(tables.names, CC_LOCAL_SERVER, named, stored, &profiles);
  // No profile naming the object is the common case and ends here with 0, leaving *inProfile at
  // the 0 that ccChangeObject set.
  if (rc != 0 || profiles.empty()) return rc;
  if (inProfile != nullptr) *inProfile = 1;
  if (cc::LockUniverse(t, xLock) != 0) return 7;
  // The profile names were copied out of the index beforehand, so the steps may insert into and
  // delete from that index during this loop. The first failure stops the loop with earlier
  // profiles already changed; undoing them is left to the caller's transaction.
  for (const std::string& p : profiles)
    if ((rc = step(t, tables, p, stored, name, kind)) != 0) return rc;
  return 0;
}

}  // namespace

// ===========================================================================
// Associations
// ===========================================================================

int ccDefineProfAssoc(tmTxnDesc* t, const char* configMgr, const char* profile, int kind, const char* object) {
  const std::string mgr = IsLocal(configMgr) ? CC_LOCAL_SERVER : configMgr;
  int exists = 0;
  // An unknown profile is answered with 4 before the exclusive lock is asked for and before any
  // row is written.
  int rc = ccTestProfileExists(t, mgr.c_str(), profile, &exists, nullptr);
  if (rc != 0) return rc;
  if (!exists) return 4;
  if (cc::LockUniverse(t, xLock) != 0) return 7;
  TRACE(TR_CC, "Defining profassoc %s of type %d for profile %s.\n", object, kind, profile);
  Tables tables;
  if (OpenBoth(t, &tables) != 0) return 2;
  HiLo64 v{0, 0};
  // Only this server's own profiles get a new version here. A profile cached from another
  // configuration manager gets its association with version 0.
  if (mgr == CC_LOCAL_SERVER && (rc = CcBumpProfVerNum(t, profile, &v)) != 0) return rc;
  bool duplicate = false;
  // Both tables are tried even when the association row exists, so an absent index row is put
  // back. A duplicate in either table still ends as 3, already so.
  rc = InsertPair(tables, mgr, profile, cc::ConvertToDBType(kind), object, v, false, &duplicate);
  if (rc != 0) return rc;
  return duplicate ? 3 : 0;
}

int ccDeleteProfAssoc(tmTxnDesc* t, const char* configMgr, const char* profile, int kind, const char* object) {
  const std::string mgr = IsLocal(configMgr) ? CC_LOCAL_SERVER : configMgr;
  const int stored = cc::ConvertToDBType(kind);
  int exists = 0;
  int rc = ccTestProfileExists(t, mgr.c_str(), profile, &exists, nullptr);
  if (rc != 0) return rc;
  if (!exists) return 4;
  // A single object cannot be taken out of a profile that holds the match-all association for its
  // kind, since that association would go on covering it. The answer is 15, the same as for an
  // association that does not exist.
  if (!IsAll(object)) {
    int covered = 0;
    if ((rc = ccTestProfAssocExists(t, mgr.c_str(), profile, kAllText, kind, &covered)) != 0) return rc;
    if (covered) return 15;
  }
  if (cc::LockUniverse(t, xLock) != 0) return 7;
  Tables tables;
  if (OpenBoth(t, &tables) != 0) return 2;
  const bool local = mgr == CC_LOCAL_SERVER;
  // Deleting the match-all name removes every association of the kind from the profile, the
  // explicit ones included, and not just the match-all row. The three key columns manager, profile
  // and kind select them.
  if (IsAll(object)) {
    ColumnVector key[kAssocColumns]{};
    const std::string p = profile;
    AssocKey(key, mgr, p, stored, "");
    std::vector<Assoc> rows;
    if ((rc = ScanAssocs(tables.assoc, key, 3, &rows)) != 0) return rc;
    for (const Assoc& a : rows) {
      TRACE(TR_CC, "Deleting profassoc %s of type %d from profile %s.\n", a.object.c_str(), kind, profile);
      if ((rc = DeletePair(tables, mgr, p, stored, a.object, nullptr)) != 0) return rc;
    }
    // The version rises once for the whole set, not once per row, and it rises even when the scan
    // found no rows.
    return local ? CcBumpProfVerNum(t, profile, nullptr) : 0;
  }
  bool missing = false;
  rc = DeletePair(tables, mgr, profile, stored, object, &missing);
  if (missing) return 15;
  if (rc != 0) return rc;
  return local ? CcBumpProfVerNum(t, profile, nullptr) : 0;
}

// Adds to *names the objects of one kind in a local profile that match at least one of the
// patterns. *names is input as well as output: names already in it stay and are not added twice,
// so several calls can build one list.
int ccMatchProfAssoc(tmTxnDesc* t, char* patterns, const char* profile, int kind, slist* names) {
  if (patterns == nullptr) return 2;
  std::vector<std::string> list;
  std::string item;
  for (const char* p = patterns;; ++p) {
    if (*p == ',' || *p == '\0') {
      // Blanks around a pattern are cut off and empty items are dropped. " adm* ,,bob" yields
      // "adm*" and "bob": in the first item b is 1 and e is 4, so four characters are taken, and
      // the item between the commas has no non-blank character.
      size_t b = item.find_first_not_of(' '), e = item.find_last_not_of(' ');
      if (b != std::string::npos) {
        std::string one = item.substr(b, e - b + 1);
        EncodePattern(one.data(), static_cast<int>(one.size()));
        list.push_back(one);
      }
      item.clear();
      if (*p == '\0') break;
    } else {
      item += *p;
    }
  }
  if (cc::LockUniverse(t, sLock) != 0) return 7;
  TableHandle* handle = nullptr;
  int rc = tbOpen(t, CC_ASSOCIATIONS_TABLE, &handle);
  std::vector<Assoc> rows;
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, CC_ASSOCIATIONS_TABLE);
    rc = 2;
  } else {
    ColumnVector key[kAssocColumns]{};
    AssocKey(key, CC_LOCAL_SERVER, profile, cc::ConvertToDBType(kind), "");
    rc = ScanAssocs(handle, key, 3, &rows);
  }
  // The rows are copies by now, so the matching below needs neither the lock nor the table. The
  // unlock also stands on the path of both failures above it.
  cc::UnlockUniverse(t);
  if (rc != 0) return rc;
  for (const Assoc& a : rows) {
    for (const std::string& pattern : list) {
      if (!Match(a.object.data(), static_cast<int>(a.object.size()), pattern.data(),
                 static_cast<int>(pattern.size())))
        continue;
      if (IsStringInList(a.object.c_str(), *names) < 0) {
        slist grown = AddString(a.object.c_str(), *names);
        // On 1 *names still points to the list as it was before this name, with the names added so
        // far.
        if (grown == nullptr) return 1;
        *names = grown;
      }
      // One matching pattern is enough, so the remaining patterns are not tried for this object.
      break;
    }
  }
  return 0;
}

int ccTestProfAssocExists(tmTxnDesc* t, const char* configMgr, const char* profile, const char* object, int kind,
                          int* found) {
  *found = 0;
  if (cc::LockUniverse(t, sLock) != 0) return 7;
  TableHandle* handle = nullptr;
  int rc = tbOpen(t, CC_OBJECT_NAMES_TABLE, &handle);
  int result = 0;
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, CC_OBJECT_NAMES_TABLE);
    result = 2;
  } else {
    // The index is asked rather than the association table because its key ends with the profile.
    // With a null profile three key columns are enough to ask whether any profile of the manager
    // names the object; with a profile all four are compared.
    ColumnVector key[kNameColumns]{};
    NameKey(key, IsLocal(configMgr) ? CC_LOCAL_SERVER : configMgr, object, cc::ConvertToDBType(kind),
            profile != nullptr ? profile : "");
    char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbAbbrev(handle, key, profile != nullptr ? 4 : 3, buffer, sizeof buffer);
    // An absent row is a normal answer and leaves *found at 0 with result 0. Other codes are
    // turned into a failure, and both paths go on to the unlock.
    if (rc == TB_OK) *found = 1;
    else if (rc != TB_NOT_FOUND) result = cc::TableFailed(rc, 106, CC_OBJECT_NAMES_TABLE, __LINE__);
  }
  cc::UnlockUniverse(t);
  return result;
}

int CcCopyProfAssoc(tmTxnDesc* t, const char* source, const char* target) {
  if (cc::LockUniverse(t, xLock) != 0) return 7;
  Tables tables;
  if (OpenBoth(t, &tables) != 0) return 2;
  ColumnVector key[kAssocColumns]{};
  // Two key columns select every kind of the source profile; the 0 and the empty object are
  // placeholders that the scan does not look at.
  AssocKey(key, CC_LOCAL_SERVER, source, 0, "");
  std::vector<Assoc> rows;
  int rc = ScanAssocs(tables.assoc, key, 2, &rows);
  if (rc != 0) return rc;
  for (const Assoc& a : rows) {
    ColumnVector row[kAssocColumns]{};
    AssocKey(row, CC_LOCAL_SERVER, target, a.stored, a.object);
    // The copies start at version 1 (high part 0, low part 1) and do not take over the version of
    // the source row.
    row[kVersion] = tbInt64Column(0, 1);
    // A duplicate counts as a failure here, unlike in InsertPair, so the target must not have any
    // of the source's associations yet.
    if ((rc = tbInsert(tables.assoc, row)) != TB_OK) return cc::TableFailed(rc, 102, CC_ASSOCIATIONS_TABLE, __LINE__);
    ColumnVector index[kNameColumns]{};
    NameKey(index, CC_LOCAL_SERVER, a.object, a.stored, target);
    if ((rc = tbInsert(tables.names, index)) != TB_OK)
      return cc::TableFailed(rc, 102, CC_OBJECT_NAMES_TABLE, __LINE__);
  }
  return 0;
}

// A null profile widens the deletion to all profiles of configMgr by scanning with one key column
// instead of two. No profile version is raised, unlike in ccDeleteProfAssoc.
int CcDeleteAllProfAssoc(tmTxnDesc* t, const char* configMgr, const char* profile) {
  if (cc::LockUniverse(t, xLock) != 0) return 7;
  if (profile != nullptr) TRACE(TR_CC, "Deleting all profassocs for profile %s.\n", profile);
  else TRACE(TR_CC, "Deleting all profassocs for server %s.\n", configMgr);
  Tables tables;
  if (OpenBoth(t, &tables) != 0) return 2;
  ColumnVector key[kAssocColumns]{};
  const std::string mgr = configMgr;
  AssocKey(key, mgr, profile != nullptr ? profile : "", 0, "");
  std::vector<Assoc> rows;
  int rc = ScanAssocs(tables.assoc, key, profile != nullptr ? 2 : 1, &rows);
  if (rc != 0) return rc;
  // The manager and profile are taken from the row itself, since with a null profile the rows
  // belong to different profiles.
  for (const Assoc& a : rows)
    if ((rc = DeletePair(tables, a.mgr, a.profile, a.stored, a.object, nullptr)) != 0) return rc;
  return 0;
}

int DeleteOneProfAssoc(tmTxnDesc* t, const char* configMgr, const char* profile, int kind, const char* object) {
  if (cc::LockUniverse(t, xLock) != 0) return 7;
  Tables tables;
  if (OpenBoth(t, &tables) != 0) return 2;
  bool missing = false;
  // The flag is asked for only to report the absent row with this function's own message 104. The
  // caller gets 2, not the 15 of ccDeleteProfAssoc.
  int rc = DeletePair(tables, configMgr, profile, cc::ConvertToDBType(kind), object, &missing);
  if (missing) {
    outMsgf(104, __FILE__, __LINE__, TB_NOT_FOUND, CC_ASSOCIATIONS_TABLE);
    return 2;
  }
  return rc;
}

int ccDeleteCachedProfAssocs(tmTxnDesc* t, const char* configMgr, const char* profile, slist names,
                             const int* kinds, int count, int* allDeleted) {
  *allDeleted = 1;
  if (cc::LockUniverse(t, xLock) != 0) return 7;
  int subscribed = 0;
  HiLo64 version{0, 0};
  int rc = cc::TestSubscription(t, configMgr, CC_LOCAL_SERVER, profile, sLock, &subscribed, &version);
  if (rc != 0) return rc;
  // Objects are deleted along with their associations only when this server subscribes to the
  // profile with a version other than 0. Otherwise just the association rows go. ccIsManagedObject
  // uses the same test to decide whether a profile manages an object.
  const bool discard = subscribed && (version.lo != 0 || version.hi != 0);
  Tables tables;
  if (OpenBoth(t, &tables) != 0) return 2;
  ColumnVector key[kAssocColumns]{};
  AssocKey(key, configMgr, profile, 0, "");
  std::vector<Assoc> rows;
  if ((rc = ScanAssocs(tables.assoc, key, 2, &rows)) != 0) return rc;
  for (const Assoc& a : rows) {
    const int kind = cc::ConvertFromDBType(a.stored);
    bool kept = false;
    // names and kinds run in parallel, and an association is kept only when the name and the kind
    // both agree. The walk ends at count or at the first null name. A null names list keeps
    // nothing, so every association of the profile is removed.
    for (int i = 0; i < count && names != nullptr && names[i] != nullptr; ++i)
      if (kinds[i] == kind && a.object == names[i]) kept = true;
    if (kept) continue;
    TRACE(TR_CC, "Deleting managed object %s, type %d, from profile %s.\n", a.object.c_str(), kind, profile);
    // The association must go before DeleteObject is called. That function leaves an object alone
    // while a subscribed profile still names it, and with this row in place the profile would
    // count as its own reason to keep the object.
    if ((rc = DeleteOneProfAssoc(t, configMgr, profile, kind, a.object.c_str())) != 0) return rc;
    if (!discard) continue;
    int notDeleted = 0;
    if ((rc = DeleteObject(t, a.object.c_str(), kind, 2, nullptr, &notDeleted)) != 0) return rc;
    // An object that its owner refused to delete does not stop the loop. Its association is gone,
    // and only *allDeleted tells the caller that something stayed.
    if (notDeleted) *allDeleted = 0;
  }
  return 0;
}

// The association rows are only read here, not removed. The subscription to the profile has to be
// gone already: while it stands with a nonzero version, DeleteObject finds each object managed and
// passes over it with 0, and nothing would be reported as kept.
int CcDeleteAllObjects(tmTxnDesc* t, const char* profile, OutputStream* stream) {
  if (cc::LockUniverse(t, xLock) != 0) return 7;
  const std::string mgr = ThisConfigMgr();
  TableHandle* handle = nullptr;
  int rc = tbOpen(t, CC_ASSOCIATIONS_TABLE, &handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, CC_ASSOCIATIONS_TABLE);
    return 2;
  }
  ColumnVector key[kAssocColumns]{};
  AssocKey(key, mgr, profile, 0, "");
  std::vector<Assoc> rows;
  if ((rc = ScanAssocs(handle, key, 2, &rows)) != 0) return rc;
  bool some = false;
  for (const Assoc& a : rows) {
    int notDeleted = 0;
    rc = DeleteObject(t, a.object.c_str(), cc::ConvertFromDBType(a.stored), 3, stream, &notDeleted);
    if (rc != 0) return rc;
    // A kept object is remembered and the loop goes on, so the rest are still deleted and 17 comes
    // only at the end. A real failure ends the loop at once.
    if (notDeleted) some = true;
  }
  return some ? 17 : 0;
}

// ===========================================================================
// Checks of the owners
// ===========================================================================

int ccIsManagedObject(tmTxnDesc* t, const char* name, int kind, int lockMode, int wantList, slist* list,
                      int* managed) {
  *managed = 0;
  if (list != nullptr) *list = nullptr;
  const std::string mgr = ThisConfigMgr();
  // Without a configuration manager nothing can be managed, so the answer is 0 with *managed 0,
  // and no lock or table is touched.
  if (mgr.empty() || name == nullptr) return 0;
  if (lockMode != 0 && cc::LockUniverse(t, lockMode) != 0) return 7;
  // The exits below the lock go through here, so the universe is released exactly when this call
  // took it. With lockMode 0 the caller's own lock stays in place.
  auto done = [&](int rc) {
    if (lockMode != 0) cc::UnlockUniverse(t);
    return rc;
  };
  TableHandle* names = nullptr;
  int rc = tbOpen(t, CC_OBJECT_NAMES_TABLE, &names);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, CC_OBJECT_NAMES_TABLE);
    return done(2);
  }
  std::vector<std::string> profiles;
  if ((rc = ProfilesNaming(names, mgr, name, cc::ConvertToDBType(kind), &profiles)) != 0) return done(rc);
  for (const std::string& p : profiles) {
    int found = 0;
    HiLo64 version{0, 0};
    rc = cc::TestSubscription(t, mgr.c_str(), CC_LOCAL_SERVER, p.c_str(), lockMode, &found, &version);
    if (rc != 0) return done(rc);
    // Being named by a cached profile is not enough. The profile counts only with a subscription
    // of this server whose version is not 0; for any other the loop goes on to the next profile.
    if (!found || (version.lo == 0 && version.hi == 0)) continue;
    *managed = 1;
    if (wantList && list != nullptr) {
      slist grown = AddString(p.c_str(), *list);
      // On this failure *list keeps the names gathered so far and still has to be freed by the
      // caller.
      if (grown == nullptr) return done(1);
      *list = grown;
    }
  }
  return done(0);
}

int ccIsManagedObject(tmTxnDesc* t, int type, const char* name, int* managed) {
  // This overload takes the type before the name, the other one after it. It locks for the length
  // of the call and asks for no list.
  return ccIsManagedObject(t, name, type, sLock, 0, nullptr, managed);
}

int ccChangeObject(tmTxnDesc* t, const char* name, int objectType, int action, int* inProfile) {
  if (inProfile != nullptr) *inProfile = 0;
  // The lock is taken for every caller, even when the server then turns out to have neither role,
  // and it is not released here. ObjectChanged and the managed test below work under it.
  if (cc::LockUniverse(t, xLock) != 0) return 7;
  int rc = 0;
  if (ccIsManagedServer()) {
    int managed = 0;
    // lockMode 0, because the exclusive lock is already held and must not be released by the
    // called function.
    if ((rc = ccIsManagedObject(t, name, objectType, 0, 0, nullptr, &managed)) != 0) return rc;
    if (managed) return 16;
  }
  // Only a configuration manager has profiles to bring up to date, so other servers stop here,
  // before the action is looked at.
  if (!ccIsConfigMgr()) return 0;
  const std::string object = name != nullptr ? name : "";
  switch (action) {
    case 0: return ObjectChanged(t, object, objectType, inProfile, object, DeleteFrom);
    case 1: return ObjectChanged(t, object, objectType, inProfile, object, UpdateIn);
    // An object that is being added cannot be named by a profile yet, but a profile with the
    // match-all name for its kind covers it. Those profiles are searched for, and AddTo gives each
    // an explicit row, which later updates and deletions find under the object's own name.
    case 2: return ObjectChanged(t, object, objectType, inProfile, kAllText, AddTo);
    // Action 3 only asks whether a local profile names the object. It changes no row and raises no
    // version.
    case 3: {
      int found = 0;
      rc = ccTestProfAssocExists(t, CC_LOCAL_SERVER, nullptr, object.c_str(), objectType, &found);
      if (rc == 0 && inProfile != nullptr) *inProfile = found;
      return rc;
    }
    default: OUT_DIAG("Invalid action type %d.~", action); return 2;
  }
}

int ccGetObjectProfile(tmTxnDesc* t, const char* name, int length, int kind, slist* list, int size, char* buffer) {
  char object[CC_NAME_SIZE];
  // The name need not end in a zero: `length` is clamped to between 0 and CC_NAME_SIZE - 1, which
  // leaves room for the zero written below. A null name becomes the empty name.
  const int n = length < 0 ? 0 : (length > CC_NAME_SIZE - 1 ? CC_NAME_SIZE - 1 : length);
  if (name != nullptr) std::memcpy(object, name, static_cast<size_t>(n));
  object[name != nullptr ? n : 0] = '\0';
  if (list != nullptr) *list = nullptr;
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  slist profiles = nullptr;
  int managed = 0;
  // A failed test is answered with 4 just like an unmanaged object. The partial list that it may
  // have left is freed here, so *list stays null on this path.
  if (!ccIsManagedServer() || ccIsManagedObject(t, object, kind, sLock, 1, &profiles, &managed) != 0 || !managed) {
    if (profiles != nullptr) PK_FREE(profiles);
    return 4;
  }
  if (buffer != nullptr && size > 0) {
    size_t used = 0;
    const size_t total = static_cast<size_t>(size);
    for (int i = 0; profiles != nullptr && profiles[i] != nullptr; ++i) {
      const size_t add = std::strlen(profiles[i]) + (used > 0 ? 1 : 0);
      // The strict comparison reserves the byte for the closing zero. The comma is counted only
      // from the second name on.
      if (used + add < total) {
        if (used > 0) buffer[used++] = ',';
        std::memcpy(buffer + used, profiles[i], std::strlen(profiles[i]));
        used += std::strlen(profiles[i]);
        buffer[used] = '\0';
        continue;
      }
      // "**more**" and its zero at the end of the text, or nine bytes
      // before the end of the buffer when fewer remain; never past it.
      static const char kMore[] = "**more**";
      // With size 20 and the names ALPHA, BETA, GAMMAPROFILE, the first two use 10 bytes and the
      // third would need 13 more; 10 bytes remain, so the text becomes "ALPHA,BETA**more**". With
      // size 16 only 6 remain, so the mark starts at 16 - 9 = 7 and overwrites: "ALPHA,B**more**".
      // With size 5 it starts at 0 and is cut to "**mo".
      size_t at = total - used >= sizeof kMore ? used : (total >= sizeof kMore ? total - sizeof kMore : 0);
      size_t room = total - at - 1;
      size_t m = room < sizeof kMore - 1 ? room : sizeof kMore - 1;
      std::memcpy(buffer + at, kMore, m);
      buffer[at + m] = '\0';
      break;
    }
  }
  // Ownership of the list passes to the caller when a place for it was given; otherwise it was
  // needed only to fill the buffer.
  if (list != nullptr) *list = profiles;
  else if (profiles != nullptr) PK_FREE(profiles);
  return 0;
}

int ccGetObjectProfile(tmTxnDesc* t, int objectType, const char* name, slist* profiles) {
  const int length = name != nullptr ? static_cast<int>(std::strlen(name)) : 0;
  // Size 0 and a null buffer switch the joined text off, so only the list is produced.
  int rc = ccGetObjectProfile(t, name, length, objectType, profiles, 0, nullptr);
  // Callers read "no profile" from the empty list.
  return rc == 4 ? 0 : rc;
}

// ===========================================================================
// Deletion of managed objects
// ===========================================================================

int DeleteObject(tmTxnDesc* t, const char* name, int kind, int mode, OutputStream* stream, int* notDeleted) {
  if (notDeleted != nullptr) *notDeleted = 0;
  int managed = 0;
  // The test runs in the caller's transaction, so associations that it has just deleted no longer
  // count. An object that another subscribed profile still manages is left alone with 0, and
  // *notDeleted stays 0. Any failure of the test, a refused lock included, becomes 2.
  int rc = ccIsManagedObject(t, name, kind, sLock, 0, nullptr, &managed);
  if (rc != 0) return 2;
  if (managed) return 0;
  TRACE(TR_CC, "Deleting managed object %s of type %d.\n", name, kind);
  tmTxnDesc* own = nullptr;
  // The object is deleted in a transaction of its own, so an owner that fails or refuses undoes
  // just this one object. Once committed, the deletion stays even when the caller's transaction
  // aborts later.
  if (tmBegin(&own) != 0) {
    OUT_DIAG("Error beginning transaction for delete of managed object.\n");
    return 2;
  }
  // The owner kept the object: its transaction is undone and the result is still 0, with
  // *notDeleted telling the difference. The message is written only for mode 3 with a stream, and
  // message 0 means none.
  auto kept = [&](int message) {
    tmAbort(own);
    if (notDeleted != nullptr) *notDeleted = 1;
    if (mode == 3 && stream != nullptr && message != 0) outTextMsgf(stream, message, name);
    return 0;
  };
  auto failed = [&]() {
    tmAbort(own);
    return 2;
  };
  switch (kind) {
    case CC_KIND_ADMIN: {
      int inUse = 0, lastSystem = 0, schedules = 0;
      rc = admDelAdminObject(own, name, mode, &inUse, &lastSystem, &schedules, nullptr);
      if (rc != 0) return failed();
      if (inUse) return kept(3223);
      if (lastSystem) return kept(3222);
      // Schedules are no reason to keep the administrator. The message is extra, and the deletion
      // goes on to the commit.
      if (schedules && mode == 3 && stream != nullptr) outTextMsgf(stream, 3364, name);
      break;
    }
    case CC_KIND_DOMAIN: {
      int keptDomain = 0;
      rc = pmDelDomainObject(own, name, mode, &keptDomain, nullptr, nullptr);
      if (rc != 0) return failed();
      if (keptDomain) {
        // For a kept domain mode 3 aborts and reports, while mode 2 marks it as not deleted and
        // still goes on to the commit below. Kept administrative schedules are handled the same
        // way.
        if (notDeleted != nullptr) *notDeleted = 1;
        if (mode == 3) return kept(3215);
      }
      break;
    }
    case CC_KIND_ADMIN_SCHEDULE: {
      int keptSchedule = 0, wasActive = 0;
      rc = csDelAdminScheduleObject(own, name, mode, &keptSchedule, &wasActive);
      if (rc != 0) return failed();
      if (keptSchedule) {
        if (notDeleted != nullptr) *notDeleted = 1;
        if (mode == 3) return kept(3216);
      }
      break;
    }
    case CC_KIND_SCRIPT:
      if (admDelScriptObject(own, name, mode) != 0) return failed();
      break;
    case CC_KIND_OPTION_SET:
      if (admDelClientOptSetObject(own, name, mode, nullptr) != 0) return failed();
      break;
    case CC_KIND_SERVER: {
      int inUse = 0, eventServer = 0;
      if (admDelServerObject(own, name, mode, &inUse, &eventServer, nullptr, nullptr) != 0) return failed();
      if (inUse) return kept(3236);
      if (eventServer) return kept(3237);
      break;
    }
    case CC_KIND_SERVER_GROUP:
      if (admDelSrvGroupObject(own, name, mode, nullptr) != 0) return failed();
      break;
    default:
      // A kind this server does not know is kept as it is.
      return kept(0);
  }
  // The transaction's text form is taken before tmEnd, since the messages below need it after the
  // transaction has ended.
  char tid[TM_TSN_TEXT_SIZE] = "";
  tmPrtTid(own, tid);
  rc = tmEnd(own);
  if (rc != 0) {
    if (rc == TM_ABORTED) outMsgf(2183, tid);
    else outMsgf(107, __FILE__, __LINE__, tid);
    return 2;
  }
  return 0;
}

// ===========================================================================
// Association query
// ===========================================================================

int ccOpenProfAssocQuery(tmTxnDesc* t, ProfAssocQueryBlock* q) {
  // The shared lock taken here is held across the steps until ccCloseProfAssocQuery gives it back.
  // The two failures after it release it themselves.
  q->transaction = t;
  q->handle = nullptr;
  if (cc::LockUniverse(t, sLock) != 0) return 7;
  int rc = tbOpen(t, CC_ASSOCIATIONS_TABLE, &q->handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, CC_ASSOCIATIONS_TABLE);
    cc::UnlockUniverse(t);
    return 2;
  }
  ColumnVector key[kAssocColumns]{};
  // The manager's name is bound by its length, so it need not end in a zero. Only the manager
  // limits the scan; the profile pattern is applied row by row in ccGetNextProfAssoc.
  if (q->configMgr != nullptr) key[0] = tbBytesColumn(q->configMgr, static_cast<size_t>(q->configMgrLength));
  else key[0] = tbStringColumn(CC_LOCAL_SERVER);
  if (tbSearchBounds(q->handle, key, 1, 0, key, 1, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, CC_ASSOCIATIONS_TABLE);
    cc::UnlockUniverse(t);
    return 2;
  }
  return 0;
}

int ccGetNextProfAssoc(ProfAssocQueryBlock* q) {
  for (;;) {
    ColumnVector row[kAssocColumns]{};
    int rc = tbFetchNext(q->handle, row, q->buffer, sizeof q->buffer);
    if (rc == TB_NOT_FOUND) return 14;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, CC_ASSOCIATIONS_TABLE);
      return 2;
    }
    const auto* profile = static_cast<const char*>(row[1].pointer);
    // Rows of profiles that do not match are read and passed over here, so one call may fetch many
    // rows. A null pattern lets every row through.
    if (q->pattern != nullptr && !Match(profile, static_cast<int>(row[1].value), q->pattern, q->patternLength))
      continue;
    // The output pointers refer to the fetched row, which uses q->buffer, so they hold only until
    // the next step. Use them with their lengths, or copy them before going on.
    q->outConfigMgr = static_cast<const char*>(row[0].pointer);
    q->outConfigMgrLength = static_cast<int32_t>(row[0].value);
    q->outProfile = profile;
    q->outProfileLength = static_cast<int32_t>(row[1].value);
    q->outObject = static_cast<const char*>(row[3].pointer);
    q->outObjectLength = static_cast<int32_t>(row[3].value);
    q->kind = cc::ConvertFromDBType(tbIntColumn(row[2], 0));
    q->version = cc::VersionOf(row[kVersion]);
    return 0;
  }
}

int ccCloseProfAssocQuery(ProfAssocQueryBlock* q) {
  // Clearing the transaction makes a second close harmless: the lock is given back once.
  if (q->transaction != nullptr) cc::UnlockUniverse(q->transaction);
  q->transaction = nullptr;
  return 0;
}

// ===========================================================================
// SQL view PROF_ASSOCIATIONS
// ===========================================================================

namespace {

constexpr int kCfgType = 9;  // the catalogue's CFGTYPE

// Extends the list of profiles with the position inside the current one. runKind is the kind of
// the last row read and runAll tells whether that kind began with the match-all row. The memory
// comes from PK_ALLOC and is zeroed with memset, without a constructor, so members must stay plain
// data.
struct paQueryDesc : cc::ProfileListCursor {
  int32_t state;  // 0 between profiles, 1 inside one
  int32_t runKind;
  int32_t runAll;
  char allObjects[OUT_MAX_MESSAGE + 1];
};

void FreeLists(paQueryDesc* c) {
  cc::FreeProfileList(c);
  c->state = 0;
}

}  // namespace

// The order of the columns is the order of the values v[0] to v[3] that the fetch function fills,
// so a change here needs the same change there.
const SqlColumnDesc ccPROFASSOCIATIONS_ColumnVect[CC_PROFASSOC_DEGREE] = {
    {"CONFIG_MANAGER", SQL_TYPE_VARCHAR, 64, 0, 0, 25133},
    {"PROFILE_NAME", SQL_TYPE_VARCHAR, 30, 0, 0, 25134},
    {"ASSOC_OBJECT", SQL_TYPE_ENUMERATED, kCfgType, 0, 0, 25139},
    {"OBJECT_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 25140},
};
const SqlIndexDesc ccPROFASSOCIATIONS_IndexVect[4] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};

int ccPROFASSOCIATIONS_Open(void*, void* context, void** cursor) {
  *cursor = nullptr;
  auto* c = static_cast<paQueryDesc*>(PK_ALLOC(sizeof(paQueryDesc)));
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "paQueryDesc", static_cast<int>(sizeof(paQueryDesc)));
    return SQL_TABLE_FAILURE;
  }
  std::memset(static_cast<void*>(c), 0, sizeof *c);
  // The cursor reaches the caller only at the end of this function, so a failure frees it here and
  // leaves *cursor null.
  if (cc::OpenProfileList(c, context, CC_ASSOCIATIONS_TABLE, true) != TB_OK) {
    PK_FREE(c);
    return SQL_TABLE_FAILURE;
  }
  if (c->configMgr || c->managed) {
    int n = outFmtMsgf(c->allObjects, 25174);
    // The message text is used as a column value, so the line ends, blanks and tildes at its end
    // are cut off. "All objects~\n", for instance, would be reduced to "All objects" and then put
    // in upper case.
    while (n > 0 && (c->allObjects[n - 1] == '\n' || c->allObjects[n - 1] == ' ' || c->allObjects[n - 1] == '~'))
      c->allObjects[--n] = '\0';
    StrUpper(c->allObjects);
  }
  *cursor = c;
  return 0;
}

int ccPROFASSOCIATIONS_Reset(void* cursor, void*, SqlValue**, int, int) {
  auto* c = static_cast<paQueryDesc*>(cursor);
  if (c == nullptr) return SQL_TABLE_FAILURE;
  // State 0 makes the next fetch set new bounds instead of going on with the old scan. The key
  // values are ignored, so the view does not narrow its rows by them.
  c->state = 0;
  return cc::ResetProfileList(c, false) == 0 ? 0 : SQL_TABLE_FAILURE;
}

// Two nested walks folded into one call: the outer over the list of profiles, the inner over the
// association rows of the current profile. Each call goes on where the last one stopped, using
// index and state, and returns after one row.
int ccPROFASSOCIATIONS_Fetch(void* cursor, void*, SqlValue** v) {
  auto* c = static_cast<paQueryDesc*>(cursor);
  if (c == nullptr) return SQL_TABLE_FAILURE;
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    if (c->index >= c->count) return SQL_NO_MORE_ROWS;
    // The rows of this server's own profiles are stored under the local marker, so the key uses
    // that, while the CONFIG_MANAGER column shows the name from the list.
    const char* mgr = c->local[c->index] ? CC_LOCAL_SERVER : c->configMgrs[c->index];
    const char* profile = c->profiles[c->index];
    if (c->state == 0) {
      ColumnVector key[kAssocColumns]{};
      key[0] = tbStringColumn(mgr);
      key[1] = tbStringColumn(profile);
      if (tbSearchBounds(c->handle, key, 2, 0, key, 2, 0) != TB_OK) {
        outMsgf(105, __FILE__, __LINE__, CC_ASSOCIATIONS_TABLE);
        return SQL_TABLE_FAILURE;
      }
      c->state = 1;
      // -1 is no stored kind, so the first row of every profile starts a new run below.
      c->runKind = -1;
      c->runAll = 0;
    } else if (c->state != 1) {
      OUT_DIAG("Invalid query state (%d) in PROFASSOCIATIONS Fetch.~", c->state);
      return SQL_TABLE_FAILURE;
    }
    ColumnVector row[kAssocColumns]{};
    int rc = tbFetchNext(c->handle, row, buffer, sizeof buffer);
    // The profile is used up, or had no associations at all. State 0 makes the next round set
    // bounds for the next profile.
    if (rc == TB_NOT_FOUND) {
      c->state = 0;
      ++c->index;
      continue;
    }
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, CC_ASSOCIATIONS_TABLE);
      return SQL_TABLE_FAILURE;
    }
    const int stored = tbIntColumn(row[2], 0);
    const std::string object = cc::Text(row[3]);
    // The first row of a kind decides for the whole kind, which relies on the match-all row coming
    // before the explicit names. With rows (1, match-all), (1, ANN), (2, D1) the view shows the
    // match-all text for kind 1, skips ANN and shows D1.
    if (stored != c->runKind) {
      c->runKind = stored;
      c->runAll = IsAll(object) ? 1 : 0;
    } else if (c->runAll) {
      continue;  // covered by the match-all row shown for the kind
    }
    // A kind outside 1 to 7 has no place in the enumeration, so its row is reported and skipped
    // and the query goes on.
    if (stored < 1 || stored > 7) {
      OUT_DIAG("Invalid object type %d encountered for profile %.*s.~", stored, static_cast<int>(row[1].value),
               static_cast<const char*>(row[1].pointer));
      continue;
    }
    const char* shownMgr = c->configMgrs[c->index];
    // A null entry in v is a column that gets no value, so each one is tested on its own.
    if (v[0] != nullptr) v[0]->vector->FromChar(v[0], shownMgr, static_cast<int>(std::strlen(shownMgr)));
    if (v[1] != nullptr) v[1]->vector->FromChar(v[1], profile, static_cast<int>(std::strlen(profile)));
    // Stored kinds begin at 1 and the enumeration at 0, so 1 is shown as value 0 and 7 as value 6.
    if (v[2] != nullptr) v[2]->vector->SetEnum(v[2], stored - 1);
    if (v[3] != nullptr) {
      if (IsAll(object)) v[3]->vector->FromChar(v[3], c->allObjects, static_cast<int>(std::strlen(c->allObjects)));
      else v[3]->vector->FromChar(v[3], object.data(), static_cast<int>(object.size()));
    }
    return 0;
  }
}

void ccPROFASSOCIATIONS_Close(void* cursor, void*) {
  auto* c = static_cast<paQueryDesc*>(cursor);
  if (c == nullptr) return;
  // Only the lists are freed by this call; handle and transaction must still be intact for the
  // scan to be closed, and the cursor itself goes last.
  FreeLists(c);
  if (c->handle != nullptr) tbCloseScan(c->transaction, c->handle);
  PK_FREE(c);
}
