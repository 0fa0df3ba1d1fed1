// The lists a recovery plan is made from (database backup volumes, database
// and log volumes, storage pools with their volumes, the copy-pool volumes
// a recovery needs, device classes, machines, recovery media), each in its
// order, and the catalogue queries that fill them or write into the plan.
#include <cstring>
#include <string>

#include "bitfile/bf.h"
#include "dbbackup/ic.h"
#include "devadmin/devadmin.h"
#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "recovery/rvx_int.h"
#include "recovery/rvx_plan_int.h"
#include "storage/ss.h"
#include "storage/ss_dbvol.h"

namespace {

// Builds sorted, singly linked lists from catalogue queries and writes some query results straight
// into the plan. A list builder opens a query, hands its records to an adder that copies the text
// into a new entry at its sorted place, closes the query and passes back a code. When an adder
// fails, the entries already linked stay in the list, so the owner of the list still has to free
// it. The required-volume list is derived from a finished copy-pool list and the media list from a
// finished machine list, so those must be built first. Functions that write into the plan also
// keep planSize in step.
constexpr int32_t kDiskStrategy = 10;
// Volume access codes.
enum { kReadWrite = 0, kReadOnly = 1, kUnavailable = 2, kOffsite = 3, kDestroyed = 4 };
// Sequential volume status codes.
enum { kEmpty = 0, kFilling = 1, kFull = 2, kPending = 3 };

// The entry comes back zeroed, which the adders rely on: next, name and sublist pointers start
// null and text fields start empty. Memory is set bytewise and released by PK_FREE without a
// destructor, so T must not have members that need construction. Null is returned after message
// 132.
template <typename T>
T* NewEntry(const char* what) {
  auto* e = static_cast<T*>(PK_ALLOC(sizeof(T)));
  if (e == nullptr) {
    outMsgf(132, __FILE__, __LINE__, what, static_cast<int>(sizeof(T)));
    return nullptr;
  }
  std::memset(static_cast<void*>(e), 0, sizeof(T));
  return e;
}

// Copies the name with its NUL into a block of its own, whatever its length. The entry that
// receives it owns it, and the freers release it before the entry.
char* NewName(const char* name, const char* what) {
  const size_t n = std::strlen(name) + 1;
  auto* copy = static_cast<char*>(PK_ALLOC(n));
  if (copy == nullptr) {
    outMsgf(132, __FILE__, __LINE__, what, static_cast<int>(n));
    return nullptr;
  }
  std::memcpy(copy, name, n);
  return copy;
}

// Cuts a value that is too long and still ends it with a NUL: a 31-byte field keeps at most 30
// characters. Null becomes an empty text. The "%s" format keeps a percent sign in the value from
// being read as a conversion.
void Set(char* field, size_t size, const char* value) {
  std::snprintf(field, size, "%s", value != nullptr ? value : "");
}

// A null result is ambiguous, since an empty source list gives null as well, so an allocation
// failure is told apart by *failed. The caller sets *failed to false beforehand; it is written
// here only on failure.
slist CopyList(slist from, const char* what, bool* failed) {
  slist to = nullptr;
  for (int i = 0; from != nullptr && from[i] != nullptr; ++i) {
    slist grown = AddString(from[i], to);
    if (grown == nullptr) {
      outMsgf(132, __FILE__, __LINE__, what, static_cast<int>(std::strlen(from[i]) + 1));
      // The list grown so far is released here, because the caller gets null back and could not
      // reach it.
      if (to != nullptr) PK_FREE(to);
      *failed = true;
      return nullptr;
    }
    // AddString may hand back a different list than it was given, so the result replaces `to` only
    // after the null test above; otherwise the old list would be lost on failure.
    to = grown;
  }
  return to;
}

// Inserts `e` before the first entry that `after` says it does not follow.
template <typename T, typename Less>
void InsertOrdered(T** list, T* e, Less less) {
  // `at` points at the link to change, not at an entry, so inserting at the head or into an empty
  // list needs no special case. An entry with an equal key does not compare as less, so the new
  // one lands in front of it.
  T** at = list;
  while (*at != nullptr && less(*at, e)) at = &(*at)->next;
  e->next = *at;
  *at = e;
}

void FreeVolList(volEntry* v) {
  while (v != nullptr) {
    volEntry* next = v->next;
    PK_FREE(v->volName);
    PK_FREE(v);
    v = next;
  }
}

void FreeNames(nameEntry* n) {
  while (n != nullptr) {
    nameEntry* next = n->next;
    PK_FREE(n->name);
    PK_FREE(n);
    n = next;
  }
}

// Works on a copy, leaving the name in the record as the command gave it for use in messages. Null
// is taken as an empty text.
std::string UpperText(const char* text) {
  std::string s = text != nullptr ? text : "";
  StrUpper(s.data());
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry adders and freers
// ---------------------------------------------------------------------------

int RvxPrAddEntryToDbBackVolList(dbBackVolList* head, const char* volName, const char* devClass,
                                 const char* location) {
  // Entries are ordered by location, then device class, then volume name, so volumes kept at one
  // place stand together. An entry equal in all three is refused with RVXPR_ERROR; the same volume
  // name at another location or in another class is accepted.
  if (head == nullptr) {
    OUT_DIAG("Null database backup volume list.~");
    return RVXPR_ERROR;
  }
  auto* e = NewEntry<dbBackVolEntry>("dbBackVolEntry");
  if (e == nullptr) return RVXPR_NO_MEMORY;
  e->volName = NewName(volName, "dbBackVolEntry");
  if (e->volName == nullptr) {
    PK_FREE(e);
    return RVXPR_NO_MEMORY;
  }
  Set(e->devClass, sizeof e->devClass, devClass);
  Set(e->location, sizeof e->location, location);
  auto compare = [](const dbBackVolEntry* a, const dbBackVolEntry* b) {
    int c = std::strcmp(a->location, b->location);
    if (c == 0) c = std::strcmp(a->devClass, b->devClass);
    if (c == 0) c = std::strcmp(a->volName, b->volName);
    return c;
  };
  // The comparison uses the fields of the new entry, as they were cut to size by Set, so both
  // sides are compared in the same form. The test runs before linking, so the entry can still be
  // freed without touching the list.
  for (const dbBackVolEntry* x = head->first; x != nullptr; x = x->next)
    if (compare(x, e) == 0) {
      OUT_DIAG(
          "Duplicate data base backup volume names found processing the volume history information. Volume name: "
          "%s.~",
          volName);
      PK_FREE(e->volName);
      PK_FREE(e);
      return RVXPR_ERROR;
    }
  InsertOrdered(&head->first, e, [&](const dbBackVolEntry* x, const dbBackVolEntry* y) { return compare(x, y) < 0; });
  return 0;
}

// Ordered by volume name. head->count is not changed here; QueryLvm raises it after each
// successful add, so another caller would have to do the same.
int RvxPrAddEntryToDbLogVolList(const char* volName, uint32_t available, dbLogVolList* head) {
  auto* e = NewEntry<dbLogVolEntry>("dbLogVolEntry");
  if (e == nullptr) return RVXPR_NO_MEMORY;
  e->volName = NewName(volName, "dbLogVolEntry");
  if (e->volName == nullptr) {
    PK_FREE(e);
    return RVXPR_NO_MEMORY;
  }
  e->available = available;
  InsertOrdered(&head->first, e,
                [](const dbLogVolEntry* x, const dbLogVolEntry* y) { return std::strcmp(x->volName, y->volName) < 0; });
  return 0;
}

// Creates the pool with its three volume lists empty; RvxPrQVolume fills them later. `added` may
// be null. If given, it receives a pointer to an entry that the list still owns, and it is left
// unchanged on failure.
int RvxPrAddEntryToStgPoolList(stgPoolList* head, const char* poolName, const char* devClass, int32_t maxScratch,
                               stgPoolEntry** added) {
  if (head == nullptr) {
    OUT_DIAG("Null storage pool list.~");
    return RVXPR_ERROR;
  }
  auto* e = NewEntry<stgPoolEntry>("stgPoolEntry");
  if (e == nullptr) return RVXPR_NO_MEMORY;
  Set(e->poolName, sizeof e->poolName, poolName);
  Set(e->devClass, sizeof e->devClass, devClass);
  e->maxScratch = maxScratch;
  InsertOrdered(&head->first, e,
                [](const stgPoolEntry* x, const stgPoolEntry* y) { return std::strcmp(x->poolName, y->poolName) < 0; });
  if (added != nullptr) *added = e;
  return 0;
}

// `list` is the address of one of a pool's volume lists (onsite, offsite or remote), and the
// choice among them is the caller's. Entries are kept in order of volume name.
int RvxPrAddEntryToVolList(const char* volName, const char* location, double capacity, int32_t scratch,
                           int32_t empty, volEntry** list) {
  auto* e = NewEntry<volEntry>("volEntry");
  if (e == nullptr) return RVXPR_NO_MEMORY;
  e->volName = NewName(volName, "volEntry");
  if (e->volName == nullptr) {
    PK_FREE(e);
    return RVXPR_NO_MEMORY;
  }
  Set(e->location, sizeof e->location, location);
  e->capacity = capacity;
  e->scratch = scratch;
  e->empty = empty;
  InsertOrdered(list, e, [](const volEntry* x, const volEntry* y) { return std::strcmp(x->volName, y->volName) < 0; });
  return 0;
}

// Keeps a sorted set: the search stops at the first name not less than the new one, and if that
// name is equal, nothing is added and 0 is returned. Callers can therefore offer the same device
// class repeatedly without testing for it first.
int AddNameEntry(const char* name, nameEntry** list) {
  nameEntry** at = list;
  while (*at != nullptr && std::strcmp((*at)->name, name) < 0) at = &(*at)->next;
  if (*at != nullptr && std::strcmp((*at)->name, name) == 0) return 0;
  auto* e = NewEntry<nameEntry>("nameEntry");
  if (e == nullptr) return RVXPR_NO_MEMORY;
  e->name = NewName(name, "nameEntry");
  if (e->name == nullptr) {
    PK_FREE(e);
    return RVXPR_NO_MEMORY;
  }
  e->next = *at;
  *at = e;
  return 0;
}

// Files a volume in a three-level list: location, then pool with device class, then volume name.
// Levels that do not exist yet are created on the way down. If a lower level runs out of memory,
// the new upper entries stay linked and RvxPrFreeSpReqVolList releases them.
int AddEntryToSPReqVolList(const char* location, const char* poolName, const char* devClass, const char* volName,
                           spReqVolEntry** list) {
  spReqVolEntry** at = list;
  while (*at != nullptr && std::strcmp((*at)->location, location) < 0) at = &(*at)->next;
  if (*at == nullptr || std::strcmp((*at)->location, location) != 0) {
    auto* e = NewEntry<spReqVolEntry>("spReqVolEntry");
    if (e == nullptr) return RVXPR_NO_MEMORY;
    Set(e->location, sizeof e->location, location);
    e->next = *at;
    *at = e;
  }
  reqVolEntry** pool = &(*at)->pools;
  while (*pool != nullptr && std::strcmp((*pool)->poolName, poolName) < 0) pool = &(*pool)->next;
  // Pools are sorted by name only, so entries of one pool with different classes form a run. This
  // walk looks through that run for the class. With P1/A and P1/B present, asking for P1/C ends
  // just behind P1/B, and the new entry is linked there, still ahead of P2.
  reqVolEntry** same = pool;
  while (*same != nullptr && std::strcmp((*same)->poolName, poolName) == 0 &&
         std::strcmp((*same)->devClass, devClass) != 0)
    same = &(*same)->next;
  if (*same == nullptr || std::strcmp((*same)->poolName, poolName) != 0) {
    auto* e = NewEntry<reqVolEntry>("reqVolEntry");
    if (e == nullptr) return RVXPR_NO_MEMORY;
    Set(e->poolName, sizeof e->poolName, poolName);
    Set(e->devClass, sizeof e->devClass, devClass);
    e->next = *same;
    *same = e;
  }
  // A volume already filed in this group is not added twice, and that case counts as success.
  return AddNameEntry(volName, &(*same)->volumes);
}

// Copies the fields and both name lists, so the entry does not depend on the query descriptor,
// which the caller uses again for the next machine.
int RvxPrAddEntryToMachList(const rvxMdQueryDesc* m, machEntry** list) {
  auto* e = NewEntry<machEntry>("machEntry");
  if (e == nullptr) return RVXPR_NO_MEMORY;
  e->machId = m->machId;
  Set(e->name, sizeof e->name, m->name);
  Set(e->building, sizeof e->building, m->building_);
  Set(e->floor, sizeof e->floor, m->floor_);
  Set(e->room, sizeof e->room, m->room_);
  e->priority = m->priority_;
  e->server = m->server_;
  Set(e->description, sizeof e->description, m->description);
  e->recInst = m->recInstExist;
  e->chars = m->charsExist;
  bool failed = false;
  e->nodes = CopyList(m->nodes, "mach associated nodes", &failed);
  // Skipped when the first copy failed, so that the error path has at most the node list to
  // release; the copy that failed is null by then.
  if (!failed) e->recovMedia = CopyList(m->recovMedia, "mach associated recovery media", &failed);
  if (failed) {
    if (e->nodes != nullptr) PK_FREE(e->nodes);
    PK_FREE(e);
    return RVXPR_NO_MEMORY;
  }
  // A lower priority number comes first, and machines of equal priority follow in name order:
  // priority 1 "Z" stands ahead of priority 2 "A".
  InsertOrdered(list, e, [](const machEntry* x, const machEntry* y) {
    if (x->priority != y->priority) return x->priority < y->priority;
    return std::strcmp(x->name, y->name) < 0;
  });
  return 0;
}

// One media can belong to several machines, so a name already in the list is accepted as success
// and the first record is kept. The test comes before the allocation, so a repeat costs no memory.
int RvxPrAddEntryToRecMediaList(const rvxRecMediaDef* m, recMediaEntry** list) {
  recMediaEntry** at = list;
  while (*at != nullptr && std::strcmp((*at)->name, m->name) < 0) at = &(*at)->next;
  if (*at != nullptr && std::strcmp((*at)->name, m->name) == 0) return 0;
  auto* e = NewEntry<recMediaEntry>("recMediaEntry");
  if (e == nullptr) return RVXPR_NO_MEMORY;
  Set(e->name, sizeof e->name, m->name);
  Set(e->description, sizeof e->description, m->description);
  Set(e->location, sizeof e->location, m->location);
  Set(e->product, sizeof e->product, m->product);
  Set(e->productInfo, sizeof e->productInfo, m->productInfo);
  Set(e->volumes, sizeof e->volumes, m->volumes);
  e->type = m->type;
  e->mediaFlag = m->mediaFlag;
  bool failed = false;
  e->machines = CopyList(m->machines, "mach associated recovery media", &failed);
  if (failed) {
    PK_FREE(e);
    return RVXPR_NO_MEMORY;
  }
  e->next = *at;
  *at = e;
  return 0;
}

// Frees the entries and leaves series, source and date as they were. Since `first` is cleared, a
// second call finds nothing to free.
void RvxPrFreeDbBList(dbBackVolList* head) {
  if (head == nullptr) return;
  for (dbBackVolEntry* e = head->first; e != nullptr;) {
    dbBackVolEntry* next = e->next;
    PK_FREE(e->volName);
    PK_FREE(e);
    e = next;
  }
  head->first = nullptr;
}

// Clears the count along with the entries, because a later fill goes on counting from whatever
// value it finds.
void RvxPrFreeDbLogVolList(dbLogVolList* head) {
  if (head == nullptr) return;
  for (dbLogVolEntry* e = head->first; e != nullptr;) {
    dbLogVolEntry* next = e->next;
    PK_FREE(e->volName);
    PK_FREE(e);
    e = next;
  }
  head->first = nullptr;
  head->count = 0;
}

// Releases the three volume lists before the pool that holds them, and keeps `kind`.
void RvxPrFreeStgPoolList(stgPoolList* head) {
  if (head == nullptr) return;
  for (stgPoolEntry* e = head->first; e != nullptr;) {
    stgPoolEntry* next = e->next;
    FreeVolList(e->onsite);
    FreeVolList(e->offsite);
    FreeVolList(e->remote);
    PK_FREE(e);
    e = next;
  }
  head->first = nullptr;
}

// Goes from the inside out: volume names, then the pool entries, then the location. Each next
// pointer is read before its entry is freed.
void RvxPrFreeSpReqVolList(spReqVolEntry** list) {
  for (spReqVolEntry* e = *list; e != nullptr;) {
    spReqVolEntry* next = e->next;
    for (reqVolEntry* r = e->pools; r != nullptr;) {
      reqVolEntry* rn = r->next;
      FreeNames(r->volumes);
      PK_FREE(r);
      r = rn;
    }
    PK_FREE(e);
    e = next;
  }
  *list = nullptr;
}

void RvxPrFreeDevClassList(nameEntry** list) {
  FreeNames(*list);
  *list = nullptr;
}

// The node and media lists are separate allocations and may be null when the machine has none.
void RvxPrFreeMachList(machEntry** list) {
  for (machEntry* e = *list; e != nullptr;) {
    machEntry* next = e->next;
    if (e->nodes != nullptr) PK_FREE(e->nodes);
    if (e->recovMedia != nullptr) PK_FREE(e->recovMedia);
    PK_FREE(e);
    e = next;
  }
  *list = nullptr;
}

void RvxPrFreeRecMediaList(recMediaEntry** list) {
  for (recMediaEntry* e = *list; e != nullptr;) {
    recMediaEntry* next = e->next;
    if (e->machines != nullptr) PK_FREE(e->machines);
    PK_FREE(e);
    e = next;
  }
  *list = nullptr;
}

// ---------------------------------------------------------------------------
// Database backup volumes
// ---------------------------------------------------------------------------

namespace {

// Adds history volumes until the one that starts a series has been added, then stops. head->source
// must be set by the caller: 0 reads database backups, 1 database snapshots, and another value is
// refused before a query is opened.
int RvxPrQVolHistory(tmTxnDesc* t, dbBackVolList* head, rvxPrParms* p) {
  if (head->source != 0 && head->source != 1) return RVXPR_ERROR;
  icvhQueryDesc q;
  std::memset(static_cast<void*>(&q), 0, sizeof q);
  // A start date of all zeros and an end of now make the range cover the whole history up to the
  // present.
  q.start.year = 0;
  LocalDate(&q.end);
  q.requestCode = head->source == 0 ? ICVH_DBBACKUPS : ICVH_DBSNAPSHOT;
  int rc = icOpenQueryVolHist(t, 1, &q, 0);
  if (rc != 0) {
    outRptf(p->stream, 6968, p->commandName);
    return rc == 5 ? RVXPR_LOCKED : RVXPR_ERROR;
  }
  bool found = false, ended = false;
  int result = 0;
  while (!ended) {
    rc = icGetNextHistoryVolume(&q);
    if (rc != 0) break;
    // The list takes its date from the first record delivered, and records read later do not
    // change it.
    if (!found) head->date = q.date;
    found = true;
    result = RvxPrAddEntryToDbBackVolList(head, q.volumeName != nullptr ? q.volumeName : "",
                                          q.devClass != nullptr ? q.devClass : "",
                                          q.location != nullptr ? q.location : "");
    if (result != 0) break;
    // For backups a series starts with volume 1 of a full backup whose operation is 0; for
    // snapshots volume 1 is enough. If the records are an incremental, volume 2 of the full backup
    // and then volume 1, all three are listed and the series number is taken from the third.
    const bool start = head->source == 0 ? (q.type == ICVH_BACKUPFULL && q.operation == 0 && q.volumeSeq == 1)
                                         : (q.type == ICVH_DBSNAPSHOT && q.volumeSeq == 1);
    if (start) {
      head->series = q.series;
      ended = true;
    }
  }
  // The loop can end in three ways (start found, add failed, no more records), and all of them
  // pass through this close before a code is chosen.
  icCloseQueryVolHist(&q);
  if (result != 0) return result;
  // `ended` has to be tested too, because rc is still 0 when the loop stopped at a start volume.
  // Code 26 is the end of the records, and it gives RVXPR_NOTHING only if no volume was seen.
  if (ended || rc == 26) return found ? 0 : RVXPR_NOTHING;
  if (rc == 3) return RVXPR_NO_MEMORY;
  if (rc == RVXPR_ERROR) return rc;
  OUT_DIAG("Invalid return code '%d'.~", rc);
  return RVXPR_ERROR;
}

}  // namespace

// A database that was never backed up is reported with message 6912 and returns 0 with an empty
// list, so the caller can go on with the plan. The device classes of the volumes are merged into
// *devClasses, which may already hold names from other lists.
int RvxPrCreateDBBackVolList(tmTxnDesc* t, dbBackVolList* head, nameEntry** devClasses, rvxPrParms* p) {
  if (head == nullptr) {
    OUT_DIAG("Null database backup volume list.~");
    return RVXPR_ERROR;
  }
  int rc = RvxPrQVolHistory(t, head, p);
  if (rc == RVXPR_NOTHING) {
    TRACE(TR_RVXPRDBBACK, "The database was not backed up.\n");
    outRptf(p->stream, 6912, p->commandName);
    return 0;
  }
  if (rc != 0) {
    TRACE(TR_RVXPRDBBACK, "Error (%d) collecting information on database backup volumes.\n", rc);
    return rc;
  }
  for (const dbBackVolEntry* e = head->first; e != nullptr && rc == 0; e = e->next)
    rc = AddNameEntry(e->devClass, devClasses);
  return rc;
}

// ---------------------------------------------------------------------------
// Database and log volumes
// ---------------------------------------------------------------------------

namespace {

// One routine serves both volume kinds; `log` selects the open, fetch and close calls, which must
// belong to the same kind throughout.
int QueryLvm(tmTxnDesc* t, dbLogVolList* head, rvxPrParms* p, bool log) {
  ssLvmQueryDesc q;
  std::memset(static_cast<void*>(&q), 0, sizeof q);
  q.pattern = nullptr;
  int rc = log ? ssOpenQueryLogVolume(t, &q) : ssOpenQueryDbVolume(t, &q);
  if (rc != 0) {
    outRptf(p->stream, log ? 6967 : 6966, p->commandName);
    return RVXPR_ERROR;
  }
  int result = 0;
  while (result == 0 && (log ? ssGetNextLogVolume(&q) : ssGetNextDbVolume(&q)) == 0) {
    // A volume can have several copies, and only the first one that is synchronized and has a name
    // is listed. If copy 0 is out of step and copies 1 and 2 are good, copy 1 is added and the
    // break skips copy 2. A volume without such a copy is neither listed nor counted.
    for (int i = 0; i < SS_LVM_QUERY_COPIES; ++i) {
      if (q.status[i] != SS_COPY_SYNCD || q.names[i][0] == '\0') continue;
      result = RvxPrAddEntryToDbLogVolList(q.names[i], static_cast<uint32_t>(q.availableMb), head);
      if (result == 0) ++head->count;
      break;
    }
  }
  if (log) ssCloseQueryLogVolume(&q);
  else ssCloseQueryDbVolume(&q);
  if (result != 0) return result;
  return head->count == 0 ? RVXPR_NOTHING : 0;
}

}  // namespace

// Both heads are overwritten, not freed, so they must not own entries when this is called. Finding
// no volumes is not an error: the list is then empty with count 0. When the log query fails, the
// database list is already filled and remains the caller's to free.
int RvxPrCreateDbLogVolList(tmTxnDesc* t, dbLogVolList* db, dbLogVolList* log, rvxPrParms* p) {
  if (db == nullptr || log == nullptr) {
    OUT_DIAG(db == nullptr ? "Null database volume list.~" : "Null log volume list.~");
    return RVXPR_ERROR;
  }
  *db = dbLogVolList{};
  *log = dbLogVolList{};
  int rc = QueryLvm(t, db, p, false);
  if (rc != 0 && rc != RVXPR_NOTHING) {
    TRACE(TR_RVXPRLOGDBVOL, "Error (%d) collecting information on database volumes.\n", rc);
    return rc;
  }
  rc = QueryLvm(t, log, p, true);
  if (rc != 0 && rc != RVXPR_NOTHING) {
    TRACE(TR_RVXPRLOGDBVOL, "Error (%d) collecting information on log volumes.\n", rc);
    return rc;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Storage pools and their volumes
// ---------------------------------------------------------------------------

namespace {

// Decides how a skipped pool is reported: a pattern may cover such pools by chance, while a plain
// name asked for that very pool.
bool Wildcard(const std::string& pattern) { return pattern.find_first_of("*?%") != std::string::npos; }

// kind 0 primary, 1 copy, 3 any.
int RvxPrQStgPool(tmTxnDesc* t, stgPoolList* head, int kind, const std::string& pattern, rvxPrParms* p) {
  // These kind numbers are the reverse of stgPoolList::kind, where 1 is primary and 0 is copy;
  // RvxPrCreateStgPoolList converts between them.
  PoolQuery q;
  std::memset(static_cast<void*>(&q), 0, sizeof q);
  q.pattern = pattern.c_str();
  int rc = bfOpenQueryPool(t, &q);
  if (rc != 0) {
    outRptf(p->stream, 6964, p->commandName);
    return rc == BF_LOCK_REFUSED ? RVXPR_LOCKED : rc == BF_NO_MEMORY ? RVXPR_NO_MEMORY : RVXPR_ERROR;
  }
  int added = 0, result = 0;
  bool nasOnly = false, reported = false;
  bfPoolStatus status;
  while (result == 0 && bfGetNextPool(&q, &status) == 0) {
    if (kind != 3 && q.poolType != kind) continue;
    // Primary pools of data format 1 do not enter the plan. Named outright, such a pool gets
    // message 6927; matched by a wildcard, it is only remembered for the return code.
    if (q.poolType == 0 && q.dataFormat == 1) {
      if (Wildcard(pattern)) nasOnly = true;
      else {
        outRptf(p->stream, 6927, p->commandName, pattern.c_str(), "DATAFORMAT=NETAPPLDUMP");
        reported = true;
      }
      continue;
    }
    // Scratch volumes have no meaning for a disk pool, so its limit is recorded as 0.
    const int32_t scratch = q.strategy != kDiskStrategy ? q.maxScratch : 0;
    result = RvxPrAddEntryToStgPoolList(head, q.poolName, q.className, scratch, nullptr);
    if (result != 0) TRACE(TR_RVXPRSTGPOOL, "Error (%d) processing storage pool %s.\n", result, q.poolName);
    else ++added;
  }
  bfCloseQueryPool(&q);
  if (result != 0) return result;
  if (added > 0) return 0;
  // Reached only when no pool was added. The 0 after message 6927 keeps the caller from issuing
  // message 6928 for the same name; the other two codes tell it that nothing has been said yet.
  return nasOnly ? RVXPR_INELIGIBLE : reported ? 0 : RVXPR_NOTHING;
}

// Says which volumes RvxPrQVolume accepts: `access` is indexed by access code and `seq` by
// sequential status code. Disk volumes have no such status test, so diskOnOff admits or refuses
// them as a whole.
struct VolFilter {
  bool access[5];
  bool diskOnOff;
  bool seq[4];
};

// Sorts the accepted volumes of one pool into its onsite, offsite and remote lists. RVXPR_NOTHING
// means that no volume counted as holding data, even though empty volumes may have been listed.
int RvxPrQVolume(tmTxnDesc* t, stgPoolEntry* e, const VolFilter& f, int primary, rvxPrParms* p) {
  VolumeQuery q;
  std::memset(static_cast<void*>(&q), 0, sizeof q);
  q.poolPattern = e->poolName;
  q.classPattern = e->devClass;
  int rc = ssOpenQueryVolume(t, &q);
  if (rc != 0) {
    outRptf(p->stream, 6965, p->commandName);
    return rc == SS_LOCK_REFUSED ? RVXPR_LOCKED : RVXPR_ERROR;
  }
  bool data = false;
  int result = 0;
  while (result == 0 && ssGetNextVolume(&q) == 0) {
    // The range test comes first because the access code is used as an index into a five-element
    // array; the status test below does the same for its four elements.
    if (q.access < 0 || q.access > 4 || !f.access[q.access]) continue;
    const bool disk = q.strategy == kDiskStrategy;
    if (disk) {
      if (!f.diskOnOff) continue;
    } else {
      if (q.status < 0 || q.status > 3 || !f.seq[q.status]) continue;
      if (q.status == kEmpty && q.access == kOffsite) continue;
    }
    const int32_t scratch = disk ? 0 : q.scratch;
    const int32_t empty = !disk && q.status == kEmpty ? 1 : 0;
    const char* location = disk ? "" : q.location;
    volEntry** list = &e->onsite;
    // The server test comes before the offsite test, so volumes of a server class go to the remote
    // list whatever their access code.
    if (e->isServer != 0) list = &e->remote;
    else if (q.access == kOffsite) {
      if (disk || empty != 0) continue;
      list = &e->offsite;
    }
    result = RvxPrAddEntryToVolList(q.volName, location, q.capacity, scratch, empty, list);
    if (result != 0) break;
    // For a primary pool any listed volume counts. For a copy pool only a sequential volume that
    // is not empty does: a pool with two empty onsite volumes lists both and still returns
    // RVXPR_NOTHING.
    if (primary != 0 || (!disk && empty == 0)) data = true;
  }
  ssCloseQueryVolume(&q);
  if (result != 0) return result;
  return data ? 0 : RVXPR_NOTHING;
}

// Looks up the class by its upper-case name and stores what the device layer says about its type.
// isServer must be known before the volumes are read, since it selects both the filter and the
// target list.
int RvxPrFindDevType(tmTxnDesc* t, stgPoolEntry* e, rvxPrParms* p) {
  const std::string name = UpperText(e->devClass);
  int32_t id = 0;
  int rc = ssGetClassId(t, name.c_str(), &id, 0);
  if (rc == SS_NOT_FOUND) {
    TRACE(TR_RVXPRDEVCLASS, "Device class %s was not found.\n", name.c_str());
    return RVXPR_ERROR;
  }
  if (rc != 0) {
    outRptf(p->stream, 6969, p->commandName);
    return rc == SS_LOCK_REFUSED ? RVXPR_LOCKED : RVXPR_ERROR;
  }
  e->classId = id;
  int asText = 0, message = 0, server = 0;
  if (pvrRvxPrFindDevTypeOutput(id, &asText, &message, e->devType, &server) != 0) {
    outRptf(p->stream, 6969, p->commandName);
    return RVXPR_ERROR;
  }
  e->typeAsText = asText;
  e->typeMessage = message;
  e->isServer = server;
  return 0;
}

}  // namespace

// Works in three passes: collect the pools, settle their device type and recovery flag, then read
// their volumes. `kind` is 1 for primary pools and 0 for copy pools. On an error or a cancel the
// list may be partly filled and is still the caller's to free.
int RvxPrCreateStgPoolList(tmTxnDesc* t, stgPoolList* head, rvxPrParms* p, int kind) {
  if (RvxPrProcessCancelled(p)) return RVXPR_CANCELLED;
  if (head == nullptr) {
    OUT_DIAG("Null storage pool list.~");
    return RVXPR_ERROR;
  }
  // The head may hold an earlier list, which is released here, so `first` must be null or valid on
  // entry.
  RvxPrFreeStgPoolList(head);
  head->kind = kind;
  slist names = kind == 1 ? p->primPools : p->copyPools;
  int rc = 0;
  // Names given for primary pools limit the query itself. Copy pools are collected in full even
  // when names were given; there the names only set the recovery flag further down.
  if (kind == 1 && names != nullptr && names[0] != nullptr) {
    for (int i = 0; names[i] != nullptr; ++i) {
      rc = RvxPrQStgPool(t, head, 0, UpperText(names[i]), p);
      // A name that leads to no pool gets message 6928 and the loop goes on, so one wrong name
      // does not end the plan.
      if (rc == RVXPR_INELIGIBLE || rc == RVXPR_NOTHING) {
        outRptf(p->stream, 6928, p->commandName, names[i]);
        rc = 0;
      }
      if (rc != 0) break;
    }
  } else {
    rc = RvxPrQStgPool(t, head, kind == 1 ? 0 : 1, "*", p);
    if (rc == RVXPR_INELIGIBLE || rc == RVXPR_NOTHING) {
      TRACE(TR_RVXPRSTGPOOL, kind == 1 ? "No eligible primary storage pools are defined.\n"
                                       : "No copy storage pools are defined.\n");
      outRptf(p->stream, kind == 1 ? 6929 : 6916, p->commandName);
      return 0;
    }
  }
  if (rc != 0) {
    TRACE(TR_RVXPRSTGPOOL, "Error (%d) collecting storage pool information.\n", rc);
    return rc;
  }
  for (stgPoolEntry* e = head->first; e != nullptr && rc == 0; e = e->next) {
    // A copy pool needs only the server flag. Its classId, devType and type message stay zero, so
    // code that uses those fields must not be given a copy-pool list.
    if (kind == 1) rc = RvxPrFindDevType(t, e, p);
    else e->isServer = pvrTestServerDevType(e->devClass) != 0 ? 1 : 0;
  }
  if (rc != 0) return rc;
  if (kind == 0) {
    if (names != nullptr && names[0] != nullptr) {
      for (int i = 0; names[i] != nullptr; ++i) {
        std::string pattern = UpperText(names[i]);
        EncodePattern(pattern.data(), static_cast<int>(pattern.size()));
        // The pattern is encoded in place, so the string is cut back to the length up to the NUL;
        // otherwise Match would be given a length that includes leftover characters.
        pattern.resize(std::strlen(pattern.c_str()));
        bool matched = false;
        // The scan does not stop at the first hit, because one pattern can select several pools. A
        // pool selected by two patterns simply has its flag set again.
        for (stgPoolEntry* e = head->first; e != nullptr; e = e->next)
          if (Match(e->poolName, static_cast<int>(std::strlen(e->poolName)), pattern.c_str(),
                    static_cast<int>(pattern.size()))) {
            e->recovery = 1;
            matched = true;
          }
        if (!matched) outRptf(p->stream, 6915, p->commandName, names[i], "POOLTYPE=Copy");
      }
    } else {
      // Without names every copy pool takes part in the recovery.
      for (stgPoolEntry* e = head->first; e != nullptr; e = e->next) e->recovery = 1;
    }
  }
  if (RvxPrProcessCancelled(p)) return RVXPR_CANCELLED;
  for (stgPoolEntry* e = head->first; e != nullptr && rc == 0; e = e->next) {
    // Destroyed volumes are left out in all cases. A server class takes only full and pending
    // volumes. Otherwise all four sequential states pass; disk volumes are admitted only for
    // primary pools and offsite access only for copy pools.
    VolFilter f{};
    f.access[kReadWrite] = f.access[kReadOnly] = f.access[kUnavailable] = true;
    if (e->isServer != 0) {
      f.seq[kFull] = f.seq[kPending] = true;
    } else {
      f.diskOnOff = kind == 1;
      f.access[kOffsite] = kind == 0;
      f.seq[kEmpty] = f.seq[kFilling] = f.seq[kFull] = f.seq[kPending] = true;
    }
    rc = RvxPrQVolume(t, e, f, kind, p);
    // A pool without usable volumes stays in the list and does not end the loop. Only a copy pool
    // chosen for recovery is reported to the user; for a primary pool a trace line is enough.
    if (rc == RVXPR_NOTHING) {
      if (kind == 0 && e->recovery != 0) {
        TRACE(TR_RVXPRSTGPOOL, "No volumes with backup data exist in copy storage pool %s.\n", e->poolName);
        outRptf(p->stream, 6913, p->commandName, e->poolName);
      } else if (kind == 1) {
        TRACE(TR_RVXPRSTGPOOL, "No valid primary storage pool volumes available for storage pool %s.\n", e->poolName);
      }
      rc = 0;
    }
    if (rc != 0) TRACE(TR_RVXPRSTGPOOL, "Error (%d) collecting volume information for storage pool %s.\n", rc,
                       e->poolName);
  }
  return rc;
}

// Regroups the volumes of the copy pools flagged for recovery by location, and collects the device
// classes needed to read them. It works from the finished list alone and makes no catalogue query.
int RvxPrCreateReqStgPoolList(const stgPoolList* copy, spReqVolEntry** required, nameEntry** devClasses) {
  if (copy == nullptr) {
    OUT_DIAG("Null storage pool list.~");
    return RVXPR_ERROR;
  }
  int rc = 0;
  for (const stgPoolEntry* e = copy->first; e != nullptr && rc == 0; e = e->next) {
    if (e->recovery == 0) continue;
    for (const volEntry* list : {e->offsite, e->remote}) {
      for (const volEntry* v = list; v != nullptr && rc == 0; v = v->next)
        rc = AddEntryToSPReqVolList(v->location, e->poolName, e->devClass, v->volName, required);
      // The class is offered only if this list had volumes, so a pool that contributes nothing
      // does not bring in a device class.
      if (rc == 0 && list != nullptr) rc = AddNameEntry(e->devClass, devClasses);
    }
    bool onsite = false;
    for (const volEntry* v = e->onsite; v != nullptr && rc == 0; v = v->next) {
      // Only the onsite list needs this test: RvxPrQVolume refuses empty volumes for the offsite
      // list, and its filter lets only full and pending ones into the remote list.
      if (v->empty != 0) continue;
      rc = AddEntryToSPReqVolList(v->location, e->poolName, e->devClass, v->volName, required);
      onsite = true;
    }
    if (rc == 0 && onsite) rc = AddNameEntry(e->devClass, devClasses);
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Machines and recovery media
// ---------------------------------------------------------------------------

int RvxPrCreateMachDefList(tmTxnDesc* t, machEntry** list, const char* pattern, int selector, rvxPrParms* p) {
  rvxMdQueryDesc q;
  std::memset(static_cast<void*>(&q), 0, sizeof q);
  q.pattern = pattern;
  q.priority = RVX_NOT_GIVEN;
  // Selector 0 asks for machines with the server flag 1, selector 1 for those with flag 0, and
  // another value puts no condition on the flag.
  q.server = selector == 0 ? 1 : selector == 1 ? 0 : RVX_NOT_GIVEN;
  int rc = rvxOpenQueryMachDef(t, &q);
  if (rc != 0) {
    outRptf(p->stream, 6972, p->commandName);
    // The descriptor is closed after a failed open as well as after a complete read.
    rvxCloseQueryMachDef(&q);
    return rc;
  }
  int result = 0;
  while (result == 0 && (rc = rvxGetNextMachDef(&q)) == 0) result = RvxPrAddEntryToMachList(&q, list);
  rvxCloseQueryMachDef(&q);
  if (result != 0) {
    TRACE(TR_RVXPRMRVX, "Error (%d) collecting information on machine definitions.\n", result);
    return result;
  }
  // The end of the records arrives as kNothing and counts as success, so an empty machine list
  // also returns 0. Other codes are passed on as they came.
  return rc == rvx::kNothing ? 0 : rc;
}

int RvxPrCreateRecMediaList(tmTxnDesc* t, recMediaEntry** list, const machEntry* machines, rvxPrParms* p) {
  TableHandle* handle = nullptr;
  int rc = rvxOpenRecMediaTable(t, &handle, 0);
  if (rc != 0) {
    outRptf(p->stream, 6973, p->commandName);
    return rc;
  }
  // Looks up the media names of every machine in the list. A media shared by two machines is
  // fetched twice but listed once, since the adder accepts a repeat. The first error, including a
  // media record that cannot be fetched, ends both loops.
  for (const machEntry* m = machines; m != nullptr && rc == 0; m = m->next) {
    for (int i = 0; m->recovMedia != nullptr && m->recovMedia[i] != nullptr && rc == 0; ++i) {
      rvxRecMediaDef d;
      std::memset(static_cast<void*>(&d), 0, sizeof d);
      Set(d.name, sizeof d.name, m->recovMedia[i]);
      rc = rvxGetOneRecMediaDef(t, &d, handle);
      if (rc == 0) rc = RvxPrAddEntryToRecMediaList(&d, list);
      rvxCloseRecMediaTable(&d);
    }
  }
  if (rc != 0) TRACE(TR_RVXPRMRVX, "Error (%d) collecting information on recovery media.\n", rc);
  return rc;
}

// ---------------------------------------------------------------------------
// Plan queries that write into the plan
// ---------------------------------------------------------------------------

int RvxPrQDevClass(tmTxnDesc* t, const char* className, FILE* file, rvxPrParms* p) {
  const std::string name = UpperText(className);
  auto* q = static_cast<DevClassQuery*>(PK_ALLOC(sizeof(DevClassQuery)));
  if (q == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "DevClassQuery", static_cast<int>(sizeof(DevClassQuery)));
    return RVXPR_NO_MEMORY;
  }
  std::memset(static_cast<void*>(q), 0, sizeof *q);
  // The query keeps a pointer into `name`, so that string must live until the query has been
  // closed.
  q->pattern = name.c_str();
  int rc = ssOpenQueryDevClass(t, q);
  if (rc != 0) {
    PK_FREE(q);
    outRptf(p->stream, 6969, p->commandName);
    return rc == SS_LOCK_REFUSED ? RVXPR_LOCKED : RVXPR_ERROR;
  }
  int found = 0, result = 0;
  while (result == 0 && ssGetNextDevClass(q) == 0) {
    // The name is handed to the query as a pattern, so only a class whose name is exactly equal is
    // written.
    if (std::strcmp(q->name, name.c_str()) != 0) continue;
    ++found;
    HiLo64 bytes = Make64(0);
    std::fflush(file);
    rc = pvrRvxPrQueryDevClass(nullptr, q, file, &bytes);
    // The bytes reported are added before the code is examined, so planSize also takes in what a
    // failed call says it wrote.
    p->planSize = Add64(p->planSize, bytes);
    if (rc == 20) result = RVXPR_NO_MEMORY;
    else if (rc == 44) result = RVXPR_WRITE_FAILED;
    else if (rc != 0) {
      outRptf(p->stream, 6969, p->commandName);
      result = RVXPR_ERROR;
    }
  }
  ssCloseQueryDevClass(q);
  PK_FREE(q);
  if (result != 0) {
    TRACE(TR_RVXPRDEVCLASS, "Error (%d) obtaning information for device class %s.\n", result, name.c_str());
    return result;
  }
  if (found == 0) {
    TRACE(TR_RVXPRDEVCLASS, "Device class %s was not found.\n", name.c_str());
    return RVXPR_ERROR;
  }
  return 0;
}

// Writes five lines of figures for the database (kind 2) or the log (kind 3); another kind is
// refused before anything is written.
int RvxPrQDbLog(tmTxnDesc* t, FILE* file, int kind, rvxPrParms* p) {
  int32_t available = 0, assigned = 0, volumes = 0;
  double pct = 0, maxPct = 0;
  if (kind == 2) {
    SsQueryDb d{};
    if (ssQueryDb(t, &d) != 0) {
      outRptf(p->stream, 6962, p->commandName);
      return RVXPR_ERROR;
    }
    available = d.availableMb, assigned = d.assignedMb, volumes = d.volumes, pct = d.pctUtilized,
    maxPct = d.maxPctUtilized;
  } else if (kind == 3) {
    SsQueryLog l{};
    if (ssQueryLog(t, &l) != 0) {
      outRptf(p->stream, 6963, p->commandName);
      return RVXPR_ERROR;
    }
    available = l.availableMb, assigned = l.assignedMb, volumes = l.volumes, pct = l.pctUtilized,
    maxPct = l.maxPctUtilized;
  } else {
    OUT_DIAG("Invalid query type.~");
    return RVXPR_ERROR;
  }
  // The position in this array ties a label to its figure: available, assigned, utilization,
  // highest utilization, number of volumes. `values` below has to keep the same order.
  const int labels[5] = {23145, 23148, 23175, 23174, 23161};
  std::string text[5];
  size_t width = 0;
  for (int i = 0; i < 5; ++i) {
    char buffer[OUT_MAX_MESSAGE + 1];
    outFmtMsgf(buffer, labels[i]);
    text[i] = buffer;
    while (!text[i].empty() && (text[i].back() == '\n' || text[i].back() == ' ')) text[i].pop_back();
    // The width is measured after trailing newlines and blanks are cut, so that these do not widen
    // the label column.
    width = std::max(width, text[i].size());
  }
  char n1[32], n2[32], n5[32], f3[64], f4[64];
  const std::string values[5] = {
      outFmtNumber(nullptr, n1, static_cast<uint32_t>(available), 20, 0),
      outFmtNumber(nullptr, n2, static_cast<uint32_t>(assigned), 20, 0),
      (rvxPrFormatFloat(pct, f3, 1), std::string(f3)),
      (rvxPrFormatFloat(maxPct, f4, 1), std::string(f4)),
      outFmtNumber(nullptr, n5, static_cast<uint32_t>(volumes), 20, 0),
  };
  for (int i = 0; i < 5; ++i) {
    // Labels are padded on the left so that the colons line up: with a longest label of 14
    // characters, one of 10 gets 4 blanks in front.
    std::string line = std::string(width - text[i].size(), ' ') + text[i] + ": " + values[i] + "\n";
    // The last line for the log is followed by an empty line.
    if (kind == 3 && i == 4) line += "\n";
    int rc = rvxPrWriteText(line.c_str(), file, p);
    if (rc != 0) return rc;
  }
  return 0;
}

// The history is appended to the file by name, not through an open stream. Text that a caller
// still holds buffered for the same file must be flushed first, or it would land behind the
// history. planSize grows only on success.
int RvxPrSaveVolHistInPlanFile(tmTxnDesc* t, const char* fileName, rvxPrParms* p) {
  HiLo64 bytes = Make64(0);
  int rc = icWriteVolumeHistory(t, fileName, "a", &bytes);
  if (rc == 0) {
    p->planSize = Add64(p->planSize, bytes);
    char n[32];
    TRACE(TR_RVXPRST, "Volume history file size: %s.\n", I64toCh(bytes, n, 10));
    return 0;
  }
  TRACE(TR_RVXPRST, "Error (%d) saving a copy of the volume history information in the plan file.\n", rc);
  return rc == 5 ? RVXPR_LOCKED : rc == 20 ? RVXPR_OPEN_FAILED : rc == 21 ? RVXPR_WRITE_FAILED : RVXPR_ERROR;
}

// Appends by name as well, so the same flushing rule applies to the caller.
int RvxPrSaveDevConfInPlanFile(tmTxnDesc* t, const char* fileName, rvxPrParms* p) {
  uint64_t bytes = 0;
  int rc = ssWriteDevconfig(t, fileName, "a", &bytes);
  if (rc == 0) {
    // The 64-bit count is split with its low half first: 4294967301 bytes become 5 and 1.
    p->planSize = Add64(p->planSize, HiLo64{static_cast<uint32_t>(bytes), static_cast<uint32_t>(bytes >> 32)});
    TRACE(TR_RVXPRST, "Device configuration file size: %llu.\n", static_cast<unsigned long long>(bytes));
    return 0;
  }
  TRACE(TR_RVXPRST, "Error (%d) saving a copy of the device configuration information in the plan file.\n", rc);
  return rc == SS_LOCK_REFUSED ? RVXPR_LOCKED
         : rc == 270          ? RVXPR_OPEN_FAILED
         : rc == 271          ? RVXPR_WRITE_FAILED
                              : RVXPR_ERROR;
}

// Writes the stored lines of one machine, adding a line feed to each. `kind` is passed to the
// query unchanged and selects what is read. RVXPR_NOTHING tells the caller that the machine has no
// such lines; a write error takes precedence over it.
int RvxPrQMachCharsOrInstrs(tmTxnDesc* t, FILE* file, const machEntry* m, int kind, rvxPrParms* p) {
  rvxMachLineDesc q;
  std::memset(static_cast<void*>(&q), 0, sizeof q);
  q.machId = m->machId;
  q.kind = kind;
  int rc = rvxOpenQueryMachCharOrInstr(t, &q, 0);
  if (rc != 0) {
    outRptf(p->stream, 6972, p->commandName);
    rvxCloseQueryMachCharOrInstrs(&q);
    return rc;
  }
  int lines = 0, result = 0;
  while (result == 0 && rvxGetNextMachCharOrInstr(&q) == 0) {
    result = rvxPrWriteText((std::string(q.line) + "\n").c_str(), file, p);
    ++lines;
  }
  rvxCloseQueryMachCharOrInstrs(&q);
  if (result != 0) return result;
  return lines == 0 ? RVXPR_NOTHING : 0;
}

// Checks the device class of the command and fills in targetServer and maxCapacity from it. The
// results are not RvxPrCode values: 11 class not found, 17 lock conflict, 105 a class that cannot
// be used here, 4 another failure. No message is issued, so reporting is left to the caller.
int rvxPrGetDevSERVERInfo(tmTxnDesc* t, void*, rvxPrParms* p) {
  const std::string name = UpperText(p->devClass);
  int32_t id = 0;
  int rc = ssGetClassId(t, name.c_str(), &id, 0);
  if (rc == SS_NOT_FOUND) return 11;
  if (rc == SS_LOCK_REFUSED) {
    TRACE(TR_RVXPRST, "Lock conflict obtainig the device class ID.\n");
    return 17;
  }
  if (rc != 0) {
    TRACE(TR_RVXPRST, "Unexpected return code: %d.\n", rc);
    return 4;
  }
  // Class ID 0 is DISK, which exists but cannot take the plan, so it gets 105 and not the code for
  // a missing class.
  if (id == 0) {
    TRACE(TR_RVXPRST, "Device class DISK cannot be specified for this command.\n");
    return 105;
  }
  if (pvrRvxPrGetDevSERVERInfo(name.c_str(), p->targetServer, &p->maxCapacity) == 0) {
    TRACE(TR_RVXPRST, "Invalid device class %s.\n", name.c_str());
    return 105;
  }
  return 0;
}
