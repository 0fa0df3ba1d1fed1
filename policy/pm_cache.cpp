// The policy cache: the active policy of every domain in use, by name and by
// cache handle, with its classes and copy groups hashed by their ids; the
// fill by role (the local tables in the server role, the database server in
// the storage agent), the accessors, the records of a domain load and the
// opens counted for storage agents. See policy/README.md ("Policy cache").
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "policy/pm_int.h"
#include "contract/sm.h"

namespace {

using pm::Vars;

// ---------------------------------------------------------------------------
// Hash rings
// ---------------------------------------------------------------------------

uint32_t NameBucket(const char* name) {
  // Each character is weighted by its position, so names with the same letters in another order
  // tend to part. For "AB" in ASCII, 'A' gives (65*5*1)^0 = 325 and 'B' gives (66*5*2)^8192 =
  // 8852, so the sum is 9177 before the modulo. The unsigned sum may wrap without harm.
  uint32_t sum = 0;
  for (uint32_t i = 0; name[i] != '\0'; ++i) {
    uint32_t c = static_cast<unsigned char>(name[i]);
    sum += (c * 5u * (i + 1u)) ^ (i * 8192u);
  }
  // The sum is read as a signed 32-bit number but held in 64 bits, so that negating even the
  // lowest 32-bit value cannot overflow and the index stays within 0 to PM_NAME_BUCKETS - 1.
  int64_t value = static_cast<int32_t>(sum);
  if (value < 0) value = -value;
  return static_cast<uint32_t>(value % PM_NAME_BUCKETS);
}

uint32_t IdBucket(uint32_t handle) { return handle % PM_ID_BUCKETS; }

uint32_t CgBucket(uint32_t handle, int16_t copyType, int32_t mcId, int32_t cgId) {
  // Handle 1, type 1, class 2 and group 3 give 8192 + 2048 + 1024 + 3 = 11267. Different keys can
  // give the same sum (type 1 with class 0 equals type 0 with class 4), which is why FindGroup
  // compares all four parts and not the bucket alone.
  uint32_t key = handle * 8192u + static_cast<uint32_t>(copyType) * 2048u + static_cast<uint32_t>(mcId) * 512u +
                 static_cast<uint32_t>(cgId);
  return key % PM_CG_BUCKETS;
}

// The rings are circular and doubly linked through members of the element itself, so one entry can
// sit in several rings at once, each with its own pair of links. The new element becomes the head;
// LruLink corrects that afterwards because it needs the tail.
template <class T, T* T::*Next, T* T::*Prev>
void RingInsert(T*& head, T* element) {
  if (head == nullptr) {
    // A lone element points to itself in both directions. RingRemove recognizes the last element
    // by this.
    element->*Next = element;
    element->*Prev = element;
  } else {
    element->*Next = head;
    element->*Prev = head->*Prev;
    (head->*Prev)->*Next = element;
    // The old tail is reached through this back link, so it may be overwritten only after the tail
    // has been joined to the new element.
    head->*Prev = element;
  }
  head = element;
}

// The element must be in the ring of this very head. The callers prove that first with a look-up
// or a test of the links, since the function itself checks nothing.
template <class T, T* T::*Next, T* T::*Prev>
void RingRemove(T*& head, T* element) {
  if (element->*Next == element) {
    head = nullptr;
  } else {
    (element->*Prev)->*Next = element->*Next;
    (element->*Next)->*Prev = element->*Prev;
    if (head == element) head = element->*Next;
  }
  // Null links are the mark of "in no ring". LruLink, LruUnlink, Discard, OpenFound and
  // GroupUnhash all test the next link for this, so it must be cleared on every removal.
  element->*Next = nullptr;
  element->*Prev = nullptr;
}

// Walks once round the ring from the head and returns the first match. The end is the return to
// the head, not a null link, so the ring must not change during the walk; callers hold the cache
// mutex.
template <class T, T* T::*Next, class Match>
T* RingFind(T* head, Match match) {
  if (head == nullptr) return nullptr;
  T* e = head;
  do {
    if (match(e)) return e;
    e = e->*Next;
  } while (e != head);
  return nullptr;
}

PolicyDomain* FindByName(pmVars* v, const char* name) {
  return RingFind<PolicyDomain, &PolicyDomain::nameNext>(
      v->nameHash[NameBucket(name)], [&](PolicyDomain* d) { return std::strcmp(d->domainName, name) == 0; });
}

PolicyDomain* FindById(pmVars* v, uint32_t handle) {
  return RingFind<PolicyDomain, &PolicyDomain::idNext>(v->idHash[IdBucket(handle)],
                                                        [&](PolicyDomain* d) { return d->domainId == handle; });
}

pmCgDesc* FindGroup(pmVars* v, uint32_t handle, int16_t copyType, int32_t mcId, int32_t cgId) {
  return RingFind<pmCgDesc, &pmCgDesc::hashNext>(v->cgHash[CgBucket(handle, copyType, mcId, cgId)], [&](pmCgDesc* g) {
    return g->domainId == handle && g->copyType == copyType && g->mcId == mcId && g->cgId == cgId;
  });
}

void NameInsert(pmVars* v, PolicyDomain* d) {
  // A name may stand in the hash only once. An older entry of the same name must have been taken
  // out first, as PmInvalidateCachedDomain does, or the process is aborted here.
  if (FindByName(v, d->domainName) != nullptr) pkAbort("PMCACHE027");
  RingInsert<PolicyDomain, &PolicyDomain::nameNext, &PolicyDomain::namePrev>(v->nameHash[NameBucket(d->domainName)], d);
}

void NameRemove(pmVars* v, PolicyDomain* d) {
  // The test is for this entry and not merely for its name: after an invalidation, a newer entry
  // may own the same name, and removing on behalf of the old one would damage the ring.
  if (FindByName(v, d->domainName) != d) pkAbort("PMCACHE028");
  RingRemove<PolicyDomain, &PolicyDomain::nameNext, &PolicyDomain::namePrev>(v->nameHash[NameBucket(d->domainName)], d);
}

void IdInsert(pmVars* v, PolicyDomain* d) {
  if (FindById(v, d->domainId) != nullptr) pkAbort("PMCACHE037");
  RingInsert<PolicyDomain, &PolicyDomain::idNext, &PolicyDomain::idPrev>(v->idHash[IdBucket(d->domainId)], d);
}

void IdRemove(pmVars* v, PolicyDomain* d) {
  if (FindById(v, d->domainId) != d) pkAbort("PMCACHE038");
  RingRemove<PolicyDomain, &PolicyDomain::idNext, &PolicyDomain::idPrev>(v->idHash[IdBucket(d->domainId)], d);
}

// The LRU ring: linked in at the tail (before lruHead); lruHead is the entry
// idle longest.
void LruLink(pmVars* v, PolicyDomain* d) {
  // An entry belongs in this ring only while nobody has it open. Linking it twice would break the
  // ring, hence the abort.
  if (d->LRUnext != nullptr) pkAbort("PMCACHE029");
  PolicyDomain* head = v->lruHead;
  // RingInsert makes the entry the head, and putting the old head back turns that place into the
  // tail. With A (oldest) and B linked, inserting C gives C, A, B; resetting the head to A gives
  // A, B, C.
  RingInsert<PolicyDomain, &PolicyDomain::LRUnext, &PolicyDomain::LRUprev>(v->lruHead, d);
  if (head != nullptr) v->lruHead = head;  // at the tail: the old head stays the oldest
}

void LruUnlink(pmVars* v, PolicyDomain* d) {
  if (d->LRUnext == nullptr) pkAbort("PMCACHE032");
  RingRemove<PolicyDomain, &PolicyDomain::LRUnext, &PolicyDomain::LRUprev>(v->lruHead, d);
}

// Copy groups enter the hash once; a key already there is refused (1).
int GroupHash(pmVars* v, pmCgDesc* g) {
  if (FindGroup(v, g->domainId, g->copyType, g->mcId, g->cgId) != nullptr) return 1;
  RingInsert<pmCgDesc, &pmCgDesc::hashNext, &pmCgDesc::hashPrev>(
      v->cgHash[CgBucket(g->domainId, g->copyType, g->mcId, g->cgId)], g);
  return 0;
}

void GroupUnhash(pmVars* v, pmCgDesc* g) {
  // A group stays out of the hash when GroupHash refused its key, and its null link tells so.
  // Without this return the check below would find the other group with that key and abort.
  if (g->hashNext == nullptr) return;  // never hashed
  if (FindGroup(v, g->domainId, g->copyType, g->mcId, g->cgId) != g) pkAbort("PMCACHE068");
  RingRemove<pmCgDesc, &pmCgDesc::hashNext, &pmCgDesc::hashPrev>(
      v->cgHash[CgBucket(g->domainId, g->copyType, g->mcId, g->cgId)], g);
}

// Walking the address of each link makes an empty list an ordinary case and keeps the groups in
// the order of their arrival. The new group's next link must be null, which the callers get by
// zeroing it.
void AppendGroup(pmCgDesc*& list, pmCgDesc* g) {
  pmCgDesc** tail = &list;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = g;
}

// ---------------------------------------------------------------------------
// Release of entries
// ---------------------------------------------------------------------------

// Handles of the database server to give back once the mutex is released.
using Notices = std::vector<uint32_t>;

void FreeGroups(pmVars* v, pmCgDesc* g) {
  while (g != nullptr) {
    pmCgDesc* next = g->next;
    // The group has to leave the hash before its memory goes, otherwise the neighbours in the
    // bucket would keep pointers to freed storage.
    GroupUnhash(v, g);
    PK_FREE(g);
    g = next;
  }
}

void FreeClasses(pmVars* v, pmMcDesc* mc) {
  while (mc != nullptr) {
    pmMcDesc* next = mc->next;
    FreeGroups(v, mc->backupGroups);
    FreeGroups(v, mc->archiveGroups);
    FreeGroups(v, mc->defaultGroups);
    // A short description lives inside the class descriptor and goes with it; only a block that
    // SetDescription allocated is freed on its own.
    if (mc->descrPtr != nullptr && mc->descrPtr != mc->descrBuf) PK_FREE(mc->descrPtr);
    PK_FREE(mc);
    mc = next;
  }
}

// Frees an entry that is out of every hash and ring (mutex held).
void Release(pmVars* v, PolicyDomain* d, Notices& notices) {
  // The default class is freed with the class list, because defaultClass only points into that
  // list. No thread may still wait on the condition destroyed below, which the callers ensure
  // through the open count.
  FreeClasses(v, d->classList);
  for (pmServCounter* c = d->serverCounters; c != nullptr;) {
    pmServCounter* next = c->next;
    PK_FREE(c);
    c = next;
  }
  pkDestroyCondition(&d->loadDone);
  // The database server cannot be told here, as the mutex is held. The handle is collected, and
  // the caller passes it to SendNotices after releasing the mutex. Zero means the entry has no
  // server handle to give back.
  if (d->serverHandle != 0) notices.push_back(d->serverHandle);
  PK_FREE(d);
  --v->domainCount;
}

// Takes an entry out of the hashes and the ring it is in, then releases it.
void Discard(pmVars* v, PolicyDomain* d, Notices& notices) {
  // An invalidated entry has already left the name hash, and NameRemove would abort on it. The id
  // hash holds it until the end, so that step applies to both kinds.
  if (!d->invalidated) NameRemove(v, d);
  IdRemove(v, d);
  if (d->LRUnext != nullptr) LruUnlink(v, d);
  Release(v, d, notices);
}

// Releases idle entries, oldest first, until `extra` more would fit. With limit 2, two entries and
// extra 1, the sum 3 exceeds 2 and one entry goes; then 1 + 1 = 2 ends the loop. A negative limit
// turns eviction off. Open entries are not in the LRU ring, so the cache can stay above its limit
// while they are in use.
void Evict(pmVars* v, uint32_t extra, const char* from, Notices& notices) {
  while (v->cacheLimit >= 0 && v->domainCount + extra > static_cast<uint32_t>(v->cacheLimit) &&
         v->lruHead != nullptr) {
    PolicyDomain* d = v->lruHead;
    TRACE(TR_PMCACHE, "Release domain %i from %s.\n", static_cast<int>(d->domainId), from);
    Discard(v, d, notices);
  }
}

// Tells the database server that the agent no longer holds these domains.
void SendNotices(const Notices& notices) {
  // Must be called without the cache mutex. In the server role nothing is sent, since the entries
  // there were filled from the local tables.
  if (pkIsServerRole()) return;
  for (uint32_t handle : notices) smReleaseDomain(static_cast<int32_t>(handle), 2);
}

// ---------------------------------------------------------------------------
// Look-ups by class id
// ---------------------------------------------------------------------------

pmMcDesc* FindClass(PolicyDomain* d, int32_t mcId) {
  // The default class can be asked for by a reserved id instead of its own. The answer is null
  // when the domain's default class id matched none of the loaded classes.
  if (mcId == PM_DEFAULT_MC_ID) return d->defaultClass;
  for (pmMcDesc* mc = d->classList; mc != nullptr; mc = mc->next)
    if (mc->mcId == mcId) return mc;
  return nullptr;
}

// Returns the head of the list for this type, in load order. The copies kept in defaultGroups are
// not looked at; any other type gives null.
pmCgDesc* FirstOfType(pmMcDesc* mc, int16_t copyType) {
  if (copyType == PM_COPY_BACKUP) return mc->backupGroups;
  if (copyType == PM_COPY_ARCHIVE) return mc->archiveGroups;
  return nullptr;
}

// Copies at most `max` bytes of a text and terminates it.
void CopyText(char* target, const char* source, size_t max) {
  // The target needs max + 1 bytes for the terminator. At most max bytes of the source are
  // examined, so a source that fills its field without a terminator is handled too, and longer
  // text is cut.
  size_t n = strnlen(source, max);
  std::memcpy(target, source, n);
  target[n] = '\0';
}

void CopyName(char* target, const char* source) { CopyText(target, source, PM_NAME_MAX); }

// The mutex of the anchor for the life of an accessor.
class CacheLock {
 public:
  // A null anchor is accepted, so accessors can take the lock first and test the anchor
  // afterwards; no mutex is touched in that case.
  explicit CacheLock(pmVars* v) : v_(v) {
    if (v_ != nullptr) pkAcquireMutex(&v_->mutex);
  }
  ~CacheLock() {
    if (v_ != nullptr) pkReleaseMutex(&v_->mutex);
  }
  // A copy would release the same mutex a second time from its own destructor.
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

 private:
  pmVars* v_;
};

// ---------------------------------------------------------------------------
// The local fill
// ---------------------------------------------------------------------------

int FillText(const ColumnVector& c, char* target, const char* what, const char* domain) {
  if (pm::TakeText(c, target, PM_NAME_SIZE) == 0) return 0;
  OUT_DIAG("The %s of a row of domain %s is longer than %d characters; the domain is not loaded.\n", what, domain,
           PM_NAME_MAX);
  return PM_FAILED;
}

// Text that fits with its terminator goes into the descriptor's own buffer, longer text into an
// allocated block. In the first case descrPtr points into the descriptor itself, so a descriptor
// must not be copied or moved bytewise. On failure descrPtr is left unset and the caller's
// `failure` code is returned.
int SetDescription(pmMcDesc* mc, const char* text, size_t length, int failure) {
  if (length < sizeof(mc->descrBuf)) {
    std::memcpy(mc->descrBuf, text, length);
    mc->descrBuf[length] = '\0';
    mc->descrPtr = mc->descrBuf;
    return 0;
  }
  char* block = static_cast<char*>(PK_ALLOC(length + 1));
  if (block == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "pmMcDesc descrPtr", static_cast<int>(length + 1));
    return failure;
  }
  std::memcpy(block, text, length);
  block[length] = '\0';
  mc->descrPtr = block;
  return 0;
}

// Reads the class rows of the domain's active set into classList in table order. The domain row
// must have been read before, because the default class is recognized by defMcId. On failure the
// classes read so far stay linked to the domain and are freed with it.
int LoadClasses(tmTxnDesc* txn, PolicyDomain* d, unsigned char* buffer) {
  TableHandle* table = nullptr;
  int rc = tbOpen(txn, pm::kClasses, &table);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, pm::kClasses);
    return PM_FAILED;
  }
  // The same two key columns serve as lower and upper bound, which limits the scan to the rows of
  // this domain and the active set.
  ColumnVector bound[2];
  pm::TextCol(bound[0], d->domainName);
  pm::TextCol(bound[1], pm::kActive);
  rc = tbSearchBounds(table, bound, 2, 0, bound, 2, 0);
  if (rc != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, pm::kClasses);
    return PM_FAILED;
  }
  pmMcDesc** tail = &d->classList;
  for (;;) {
    ColumnVector row[15] = {};
    rc = tbFetchNext(table, row, buffer, TB_ROW_BUFFER_SIZE);
    // Running out of rows is the normal end, also when there was none at all; a domain without
    // classes is not an error here.
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, pm::kClasses);
      return PM_FAILED;
    }
    auto* mc = static_cast<pmMcDesc*>(PK_ALLOC(sizeof(pmMcDesc)));
    if (mc == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "pmMcDesc", static_cast<int>(sizeof(pmMcDesc)));
      return PM_NO_MEMORY;
    }
    std::memset(mc, 0, sizeof *mc);
    mc->domain = d;
    *tail = mc;
    // The class is linked before its columns are read, so every error return below leaves it where
    // FreeClasses finds it. This works only because the descriptor was zeroed first.
    tail = &mc->next;
    if (FillText(row[2], mc->className, "class name", d->domainName) != 0) return PM_FAILED;
    mc->mcId = tbIntColumn(row[3], 0);
    if (mc->mcId == d->defMcId) d->defaultClass = mc;
    const char* text = row[4].type == TB_COL_STRING && row[4].pointer != nullptr
                           ? static_cast<const char*>(row[4].pointer)
                           : "";
    size_t length = row[4].type == TB_COL_STRING && row[4].pointer != nullptr ? row[4].value : 0;
    // An overlong description is cut to PM_DESCR_MAX, whereas an overlong class name makes the
    // whole load fail.
    if (length > static_cast<size_t>(PM_DESCR_MAX)) length = PM_DESCR_MAX;
    if (SetDescription(mc, text, length, PM_FAILED) != 0) return PM_FAILED;
    // The four space management columns are taken together, judged by the first of them. Where it
    // is null, fixed values are used; technique 3 is the one for which pmGetSpaceMgDest reports no
    // destination.
    if (row[7].type != TB_COL_NULL) {
      mc->spaceMgTechnique = static_cast<int16_t>(tbIntColumn(row[7], 3));
      mc->autoMigNonUse = static_cast<int16_t>(tbIntColumn(row[8], 0));
      mc->migRequiresBkup = static_cast<int16_t>(tbIntColumn(row[9], 1));
      tbTextColumn(row[10], mc->migDestination, sizeof mc->migDestination);
    } else {
      mc->spaceMgTechnique = 3;
      mc->autoMigNonUse = 0;
      mc->migRequiresBkup = 1;
      CopyName(mc->migDestination, pm::kSpaceMgPool);
    }
  }
}

// Fills the backup and archive lists of one class. The groups are not hashed here: LoadDomain does
// that for the whole domain at the end, under the mutex.
int LoadGroups(tmTxnDesc* txn, PolicyDomain* d, pmMcDesc* mc, unsigned char* buffer) {
  TableHandle* table = nullptr;
  int rc = tbOpen(txn, pm::kGroups, &table);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, pm::kGroups);
    return PM_FAILED;
  }
  ColumnVector bound[3];
  pm::TextCol(bound[0], d->domainName);
  pm::TextCol(bound[1], pm::kActive);
  pm::TextCol(bound[2], mc->className);
  rc = tbSearchBounds(table, bound, 3, 0, bound, 3, 0);
  if (rc != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, pm::kGroups);
    return PM_FAILED;
  }
  for (;;) {
    ColumnVector row[22] = {};
    rc = tbFetchNext(table, row, buffer, TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, pm::kGroups);
      return PM_FAILED;
    }
    char groupName[PM_NAME_SIZE];
    // The name is checked before the copy type, so an overlong name fails the load even in a row
    // whose type would be ignored.
    if (FillText(row[4], groupName, "copy group name", d->domainName) != 0) return PM_FAILED;
    int16_t copyType = static_cast<int16_t>(tbIntColumn(row[3], 0));
    if (copyType != PM_COPY_BACKUP && copyType != PM_COPY_ARCHIVE) {
      OUT_DIAG("Unknown active copy type (%d) read for domain %s, class %s, group %s; ignored\n", copyType,
               d->domainName, mc->className, groupName);
      continue;
    }
    auto* g = static_cast<pmCgDesc*>(PK_ALLOC(sizeof(pmCgDesc)));
    if (g == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "pmCgDesc", static_cast<int>(sizeof(pmCgDesc)));
      return PM_NO_MEMORY;
    }
    std::memset(g, 0, sizeof *g);
    // No return lies between the allocation of the group and its AppendGroup, so a half-filled
    // group cannot be lost.
    std::memcpy(g->groupName, groupName, sizeof groupName);
    g->ownerClass = mc;
    g->domainId = d->domainId;
    g->copyType = copyType;
    g->mcId = tbIntColumn(row[5], 0);
    g->cgId = tbIntColumn(row[6], 0);
    g->frequency = static_cast<int16_t>(tbIntColumn(row[7], 0));
    g->mode = static_cast<int16_t>(tbIntColumn(row[8], 0));
    g->serialization = static_cast<int16_t>(tbIntColumn(row[9], 0));
    tbTextColumn(row[15], g->destination, sizeof g->destination);
    // Only the fields belonging to the copy type are read; those of the other type keep the zero
    // from the memset.
    if (copyType == PM_COPY_BACKUP) {
      g->verExists = static_cast<int16_t>(tbIntColumn(row[10], 0));
      g->verDeleted = static_cast<int16_t>(tbIntColumn(row[11], 0));
      g->retExtra = static_cast<int16_t>(tbIntColumn(row[12], 0));
      g->retOnly = static_cast<int16_t>(tbIntColumn(row[13], 0));
      AppendGroup(mc->backupGroups, g);
    } else {
      g->retVer = static_cast<int16_t>(tbIntColumn(row[14], 0));
      AppendGroup(mc->archiveGroups, g);
    }
  }
}

// Hashes every group of a locally filled entry (mutex held); a key that is
// there already (a damaged table) stays unhashed with a diagnostic.
void HashLoadedGroups(pmVars* v, PolicyDomain* d) {
  for (pmMcDesc* mc = d->classList; mc != nullptr; mc = mc->next)
    for (pmCgDesc* list : {mc->backupGroups, mc->archiveGroups, mc->defaultGroups})
      for (pmCgDesc* g = list; g != nullptr; g = g->next)
        if (GroupHash(v, g) != 0)
          OUT_DIAG("Copy group %s of class %s in domain %s has the ids of another group; it is not used.\n",
                   g->groupName, mc->className, d->domainName);
}

// ---------------------------------------------------------------------------
// The fill of an entry by role
// ---------------------------------------------------------------------------

int Fill(tmTxnDesc* txn, PolicyDomain* d, int32_t nodeId) {
  // In the agent the transaction is passed on as the two words of its index, not as the
  // descriptor. Both ways return 0 on success, which is what PmOpenByName tests for.
  if (pkIsServerRole()) return pm::LoadDomain(txn, d);
  tmidx index = tmGetTmidx(txn);
  return smLoadDomain(index.word0, index.word1, d, nodeId);
}

}  // namespace

namespace pm {

pmVars* Vars() { return static_cast<pmVars*>(pkGetAnchor(ANCHOR_POLICY)); }

// Takes no lock itself. Callers hold the cache mutex, and must keep it as long as they use the
// returned entry. A missing anchor is answered like an unknown handle.
int PmGetDomain(uint32_t handle, PolicyDomain** entry) {
  pmVars* v = Vars();
  *entry = v != nullptr ? FindById(v, handle) : nullptr;
  if (*entry != nullptr) return 0;
  OUT_DIAG("Warning - domain id %d not found.\n", static_cast<int>(handle));
  return PM_FAILED;
}

// Reads the domain row, then its classes, then the groups of each class, and last builds the
// default groups and hashes everything. The tables are read without the mutex: the caller's open
// count keeps the entry from being released, and its loading flag makes other openers wait. On
// failure the partial contents stay with the entry for Discard to free.
int LoadDomain(tmTxnDesc* txn, PolicyDomain* d) {
  TRACE(TR_PMCACHE, "Loading domain %s into policy cache.\n", d->domainName);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  TableHandle* table = nullptr;
  int rc = tbOpen(txn, kDomains, &table);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kDomains);
    return PM_FAILED;
  }
  ColumnVector row[17] = {};
  TextCol(row[0], d->domainName);
  rc = tbFetch(table, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) {
    OUT_DIAG("Domain %s not found in table %s.\n", d->domainName, kDomains);
    return PM_FAILED;
  }
  if (rc != TB_OK) {
    outMsgf(106, __FILE__, __LINE__, rc, kDomains);
    return PM_FAILED;
  }
  if (FillText(row[3], d->activeSetName, "active policy set", d->domainName) != 0 ||
      FillText(row[4], d->defMcName, "default class", d->domainName) != 0)
    return PM_FAILED;
  d->defMcId = tbIntColumn(row[5], 0);
  d->activateDate = TakeDate(row[8]);
  d->backGrace = tbIntColumn(row[9], 0);
  d->archGrace = tbIntColumn(row[10], 0);
  rc = LoadClasses(txn, d, buffer);
  for (pmMcDesc* mc = d->classList; rc == 0 && mc != nullptr; mc = mc->next) rc = LoadGroups(txn, d, mc, buffer);
  // Without a matching default class there are simply no default groups, and the load still
  // succeeds.
  if (rc == 0 && d->defaultClass != nullptr) {
    pmMcDesc* mc = d->defaultClass;
    // Each group of the default class is copied under the reserved class id, so a look-up with
    // PM_DEFAULT_MC_ID finds it directly in the group hash. Copies go in at the front, so backup
    // B1 and B2 followed by archive A1 end up as A1, B2, B1.
    for (pmCgDesc* list : {mc->backupGroups, mc->archiveGroups}) {
      for (pmCgDesc* g = list; rc == 0 && g != nullptr; g = g->next) {
        auto* copy = static_cast<pmCgDesc*>(PK_ALLOC(sizeof(pmCgDesc)));
        if (copy == nullptr) {
          outMsgf(132, __FILE__, __LINE__, "pmCgDesc", static_cast<int>(sizeof(pmCgDesc)));
          rc = PM_NO_MEMORY;
          break;
        }
        *copy = *g;
        // The copy must count as not hashed until HashLoadedGroups has put it in, since it gets a
        // place of its own under another class id.
        copy->hashNext = copy->hashPrev = nullptr;
        copy->mcId = PM_DEFAULT_MC_ID;
        copy->next = mc->defaultGroups;
        mc->defaultGroups = copy;
      }
    }
  }
  pmVars* v = Vars();
  // The hash is shared by all domains, so the mutex is needed from here on, although the entry
  // itself is still being loaded.
  CacheLock lock(v);
  HashLoadedGroups(v, d);
  return rc;
}

// Takes the name away at once, so that the next open loads the domain afresh, while those who hold
// the old handle go on using the old contents. An idle entry is released here; one that is open or
// loading is released when its last open ends. An unknown name is ignored.
void PmInvalidateCachedDomain(const char* domainName) {
  pmVars* v = Vars();
  if (v == nullptr) return;
  Notices notices;
  {
    CacheLock lock(v);
    PolicyDomain* d = FindByName(v, domainName);
    if (d == nullptr) return;
    NameRemove(v, d);
    d->invalidated = 1;
    // A loading entry is being filled by a thread without the mutex and must not be freed under
    // it.
    if (d->openCount <= 0 && !d->loading) {
      IdRemove(v, d);
      if (d->LRUnext != nullptr) LruUnlink(v, d);
      Release(v, d, notices);
    }
  }
  SendNotices(notices);
}

// Either output may be null if it is not wanted. With a null serverName the counts of all servers
// are added up; with a name that has no counter the sum is 0, which is not an error.
int PmCacheCounts(uint32_t handle, int32_t* openCount, int32_t* agentCount, const char* serverName) {
  pmVars* v = Vars();
  if (v == nullptr) return PM_NOT_CACHED;
  CacheLock lock(v);
  PolicyDomain* d = FindById(v, handle);
  if (d == nullptr) return PM_NOT_CACHED;
  if (openCount != nullptr) *openCount = d->openCount;
  if (agentCount != nullptr) {
    *agentCount = 0;
    for (pmServCounter* c = d->serverCounters; c != nullptr; c = c->next)
      if (serverName == nullptr || std::strcmp(c->serverName, serverName) == 0) *agentCount += c->count;
  }
  return 0;
}

uint32_t PmCacheEntryCount() {
  pmVars* v = Vars();
  if (v == nullptr) return 0;
  CacheLock lock(v);
  return v->domainCount;
}

}  // namespace pm

// ===========================================================================
// Open and close
// ===========================================================================

namespace {

// The open of the node's domain in a transaction of its own. Where the
// cache holds the domain loaded, nothing follows the domain's lock but the
// end, so the end goes with the lock (`rideEnd`); when the entry is gone by
// the time the lock is answered (released since the look), the open is
// made again without it, and the domain loaded in that transaction.
int OpenDomain(int32_t nodeId, uint32_t* handle, bool rideEnd) {
  // Reads the node's domain name under the universe lock, locks that domain and then opens its
  // cache entry. Every failure before the transaction's end aborts it, so no path leaves it open.
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != TM_OK || txn == nullptr) {
    OUT_DIAG("Error beginning PM cache transaction.\n");
    return PM_FAILED;
  }
  char name[PM_NAME_SIZE];
  int rc = pm::PmLockUniverseAndReadMember(txn, isLock, nodeId, name);
  if (rc == -1) {
    tmAbort(txn);
    OUT_DIAG("Error obtaining %s on PM universe.\n", tmLockMode(isLock));
    return PM_FAILED;
  }
  if (rc != 0) {
    tmAbort(txn);
    if (rc == 5) OUT_DIAG("Node id %d not found in table %s.\n", static_cast<int>(nodeId), pm::kMembers);
    return PM_FAILED;
  }
  int ended = 0;
  // The look at the cache comes first because the end can ride with the lock only if no table has
  // to be read afterwards. It is no promise: the entry may go while the lock is awaited, which the
  // branch on `ended` deals with.
  int locked = rideEnd && pm::PmIsLoaded(name) ? pm::PmLockDomainAndEnd(txn, name, sLock, &ended)
                                                : pmLockDomain(txn, name, sLock);
  if (locked != 0) {
    tmAbort(txn);
    OUT_DIAG("Error obtaining %s on PM domain %s.\n", tmLockMode(sLock), name);
    return PM_FAILED;
  }
  if (ended) {
    // The commit was answered with the lock; this end takes its answer.
    tmEnd(txn);
    rc = pm::PmOpenLoaded(name, handle);
    // This transaction is over and can no longer load anything. The repeat passes false and so
    // cannot come back here, which limits the recursion to one level. Other failures are returned
    // as they are.
    return rc != PM_NOT_CACHED ? rc : OpenDomain(nodeId, handle, false);
  }
  rc = pm::PmOpenByName(txn, name, nodeId, handle, nullptr, nullptr);
  if (rc == 0) tmEnd(txn);
  else tmAbort(txn);
  return rc;
}

}  // namespace

// The handle is zeroed first, so a failed open leaves 0. Each successful open has to be matched by
// one pmCloseDomain.
int pmOpenDomain(int32_t nodeId, uint32_t* handle) {
  *handle = 0;
  if (Vars() == nullptr) return PM_FAILED;
  return OpenDomain(nodeId, handle, true);
}

namespace {

// The open of the entry `d` the cache found by name, the cache's mutex held
// (released here): 0 with the handle, or PM_FAILED when its load (waited
// for) failed.
int OpenFound(pmVars* v, PolicyDomain* d, uint32_t* handle, Notices& notices) {
  // The open is counted before the wait. That keeps the entry alive while the mutex is given up,
  // even if the load fails, and the waiter takes its count back in that case.
  ++d->openCount;
  while (d->loading) pkWaitCondition(&d->loadDone, &v->mutex);
  // A failed entry is discarded by whoever leaves it last. With the loader and two waiters the
  // count is 3: the loader lowers it to 2 and wakes the others, they lower it to 1 and 0, and the
  // second one discards it.
  if (d->loadFailed) {
    if (--d->openCount <= 0) Discard(v, d, notices);
    pkReleaseMutex(&v->mutex);
    SendNotices(notices);
    return PM_FAILED;
  }
  // An idle entry comes back into use, so it must leave the LRU ring, where Evict could release
  // it.
  if (d->LRUnext != nullptr) LruUnlink(v, d);
  *handle = d->domainId;
  pkReleaseMutex(&v->mutex);
  return 0;
}

}  // namespace

namespace pm {

// The answer holds only for the moment of the look, as the mutex is released on return. Callers
// must be ready for PmOpenLoaded to find the entry gone.
bool PmIsLoaded(const char* name) {
  pmVars* v = Vars();
  if (v == nullptr) return false;
  CacheLock lock(v);
  PolicyDomain* d = FindByName(v, name);
  return d != nullptr && !d->loading && !d->loadFailed;
}

// Opens an entry only if it is in the cache and never starts a load, so it needs no transaction.
// PM_NOT_CACHED tells the caller that a load is required, unlike PM_FAILED.
int PmOpenLoaded(const char* name, uint32_t* handle) {
  *handle = 0;
  pmVars* v = Vars();
  if (v == nullptr) return PM_FAILED;
  Notices notices;
  pkAcquireMutex(&v->mutex);
  PolicyDomain* d = FindByName(v, name);
  if (d == nullptr) {
    pkReleaseMutex(&v->mutex);
    return PM_NOT_CACHED;
  }
  // The mutex goes over to OpenFound, which releases it on each of its paths.
  return OpenFound(v, d, handle, notices);
}

}  // namespace pm

namespace pm {

// Opens the entry of that name, or creates and fills it. The new entry is entered in the hashes
// before the load, so a second opener finds it and waits instead of loading the domain again.
// `fill` replaces the fill by role when given, and gets `context` handed through.
int PmOpenByName(tmTxnDesc* txn, const char* name, int32_t nodeId, uint32_t* handle, PmFill fill, void* context) {
  *handle = 0;
  pmVars* v = Vars();
  if (v == nullptr) return PM_FAILED;
  Notices notices;
  pkAcquireMutex(&v->mutex);
  PolicyDomain* d = FindByName(v, name);
  if (d != nullptr) return OpenFound(v, d, handle, notices);
  // Room is made for the entry about to be added, hence the 1. Entries evicted here stay released
  // even if the allocation fails, so their notices are sent on that path too.
  Evict(v, 1, "Open", notices);
  d = static_cast<PolicyDomain*>(PK_ALLOC(sizeof(PolicyDomain)));
  if (d == nullptr) {
    pkReleaseMutex(&v->mutex);
    SendNotices(notices);
    return PM_NO_MEMORY;
  }
  std::memset(d, 0, sizeof *d);
  // Ids are counted up from the zeroed anchor, so the first entry gets 1, and a reloaded domain
  // gets a new id. Old handles therefore do not lead to the new contents.
  d->domainId = ++v->lastDomainId;
  d->openCount = 1;
  d->loading = 1;
  CopyName(d->domainName, name);
  pkCreateCondition(&d->loadDone);
  NameInsert(v, d);
  IdInsert(v, d);
  ++v->domainCount;
  pkReleaseMutex(&v->mutex);
  SendNotices(notices);
  // The list is used again if the load fails; without the clear the first handles would be given
  // back twice.
  notices.clear();

  // The fill runs without the mutex, because it may take long and because LoadDomain and the
  // pmAddCache functions take the mutex themselves.
  int rc = fill != nullptr ? fill(txn, d, nodeId, context) : Fill(txn, d, nodeId);

  pkAcquireMutex(&v->mutex);
  d->loading = 0;
  if (rc == 0) {
    pkBroadcastCondition(&d->loadDone);
    *handle = d->domainId;
    pkReleaseMutex(&v->mutex);
    return 0;
  }
  d->loadFailed = 1;
  // At zero nobody is waiting and the entry can go at once. Otherwise the waiters are woken and
  // the last of them discards it; until then the name stays in the hash and further openers fail
  // without a new load.
  if (--d->openCount <= 0) Discard(v, d, notices);
  else pkBroadcastCondition(&d->loadDone);
  pkReleaseMutex(&v->mutex);
  SendNotices(notices);
  // Whatever code the fill gave, the opener gets PM_FAILED, including for a lack of memory during
  // the load.
  return PM_FAILED;
}

// Returns 0 both for an unknown handle and for an entry that has no server handle.
uint32_t PmCacheServerHandle(uint32_t handle) {
  pmVars* v = Vars();
  if (v == nullptr) return 0;
  CacheLock lock(v);
  PolicyDomain* d = FindById(v, handle);
  return d != nullptr ? d->serverHandle : 0;
}

}  // namespace pm

void pmCloseDomain(uint32_t handle) {
  pmVars* v = Vars();
  if (v == nullptr) return;
  Notices notices;
  pkAcquireMutex(&v->mutex);
  PolicyDomain* d = FindById(v, handle);
  // A handle that is unknown or has no open left is reported and otherwise ignored, so the count
  // cannot drop below zero.
  if (d == nullptr || d->openCount <= 0) {
    pkReleaseMutex(&v->mutex);
    outMsgf(3610, handle);
    return;
  }
  --d->openCount;
  TRACE(TR_PMCACHE, "Decremented open count to %i for domainid %i (%s).\n", static_cast<int>(d->openCount),
        static_cast<int>(handle), d->domainName);
  if (d->openCount == 0) {
    if (d->invalidated) {
      Discard(v, d, notices);
    } else {
      // The entry is kept for the next open and only then measured against the limit. With a limit
      // of 0 and this entry alone, 1 exceeds 0 and it is released at once; with a negative limit
      // it stays. An invalidated entry is never kept, because no open could find it by name.
      LruLink(v, d);
      Evict(v, 0, "Close", notices);
    }
  }
  pkReleaseMutex(&v->mutex);
  SendNotices(notices);
}

// ===========================================================================
// Accessors
// ===========================================================================

int pmGetDomainName(uint32_t handle, char* name) {
  // The buffer needs PM_NAME_MAX + 1 bytes and is left empty when the handle is not cached.
  name[0] = '\0';
  pmVars* v = Vars();
  CacheLock lock(v);
  PolicyDomain* d = v != nullptr ? FindById(v, handle) : nullptr;
  if (d == nullptr) return PM_NOT_CACHED;
  CopyName(name, d->domainName);
  return 0;
}

// Only looks the handle up and counts no open, so the caller must already hold the domain open for
// the handle to stay valid.
int pmGetDomainIdForOpenDomain(const char* name, uint32_t* handle) {
  *handle = 0;
  pmVars* v = Vars();
  CacheLock lock(v);
  PolicyDomain* d = v != nullptr ? FindByName(v, name) : nullptr;
  if (d == nullptr) return PM_NOT_CACHED;
  *handle = d->domainId;
  return 0;
}

namespace {

// Under the cache's lock, `take` of the cached class `mcId` of domain
// `handle`: its answer, or PM_NOT_CACHED for the grace-period class or a
// class not cached.
template <class Take>
int WithClass(uint32_t handle, int32_t mcId, Take take) {
  if (mcId == PM_GRACE_MC_ID) return PM_NOT_CACHED;
  pmVars* v = Vars();
  CacheLock lock(v);
  PolicyDomain* d = v != nullptr ? FindById(v, handle) : nullptr;
  pmMcDesc* mc = d != nullptr ? FindClass(d, mcId) : nullptr;
  if (mc == nullptr) return PM_NOT_CACHED;
  // The class can be freed once the lock is gone, so `take` must copy what it needs and not keep
  // the pointer.
  return take(mc);
}

// Under the cache's lock, `take` of the cached copy group `cgId` of type
// `copyType` of class `mcId`: 0, or PM_NOT_CACHED for the grace-period class
// or a group not cached.
template <class Take>
int WithGroup(uint32_t handle, int16_t copyType, int32_t mcId, int32_t cgId, Take take) {
  if (mcId == PM_GRACE_MC_ID) return PM_NOT_CACHED;
  pmVars* v = Vars();
  CacheLock lock(v);
  // A direct hash look-up with the full key. PM_DEFAULT_MC_ID works here as well, because the
  // default groups are hashed under that id.
  pmCgDesc* g = v != nullptr ? FindGroup(v, handle, copyType, mcId, cgId) : nullptr;
  if (g == nullptr) return PM_NOT_CACHED;
  take(g);
  return 0;
}

}  // namespace

int pmGetCacheMcName(uint32_t handle, int32_t mcId, char* name) {
  name[0] = '\0';
  return WithClass(handle, mcId, [&](pmMcDesc* mc) -> int {
    CopyName(name, mc->className);
    return 0;
  });
}

int pmGetCacheCgName(uint32_t handle, int32_t mcId, int32_t cgId, int16_t copyType, char* name) {
  name[0] = '\0';
  return WithGroup(handle, copyType, mcId, cgId, [&](pmCgDesc* g) { CopyName(name, g->groupName); });
}

// Gives the first group of this type in load order. A class with several groups of one type still
// yields just that one id.
int pmGetCgIdByDomainId(uint32_t handle, int32_t mcId, int16_t copyType, int32_t* cgId) {
  *cgId = 0;
  return WithClass(handle, mcId, [&](pmMcDesc* mc) -> int {
    pmCgDesc* g = FirstOfType(mc, copyType);
    if (g == nullptr) return PM_NOT_CACHED;
    *cgId = g->cgId;
    return 0;
  });
}

int pmGetBackupVersions(uint32_t handle, int32_t mcId, int32_t cgId, int16_t* verExists, int16_t* verDeleted) {
  return WithGroup(handle, PM_COPY_BACKUP, mcId, cgId, [&](pmCgDesc* g) {
    *verExists = g->verExists;
    *verDeleted = g->verDeleted;
  });
}

namespace {

// The retention rule of both copy types; `take` reads the found group.
template <class Take, class Grace>
int Retention(uint32_t handle, int32_t mcId, int32_t cgId, int16_t copyType, Take take, Grace grace) {
  // Tries three ways in turn: the domain's own grace values for the grace-period class, the group
  // from the hash, and finally a look at the class to say why the group is missing. Only the first
  // two fill the outputs.
  pmVars* v = Vars();
  CacheLock lock(v);
  if (v == nullptr) return PM_NOT_CACHED;
  if (mcId == PM_GRACE_MC_ID) {
    PolicyDomain* d = FindById(v, handle);
    if (d == nullptr) {
      OUT_DIAG("Descriptor not found for domain id %d.\n", static_cast<int>(handle));
      return PM_NOT_CACHED;
    }
    grace(d);
    return 0;
  }
  pmCgDesc* g = FindGroup(v, handle, copyType, mcId, cgId);
  if (g != nullptr) {
    take(g);
    return 0;
  }
  PolicyDomain* d = FindById(v, handle);
  pmMcDesc* mc = d != nullptr ? FindClass(d, mcId) : nullptr;
  pmCgDesc* first = mc != nullptr ? FirstOfType(mc, copyType) : nullptr;
  if (first == nullptr) return PM_NOT_CACHED;
  // Suppose the first backup group of the class has id 7. Asking for 9 gives PM_OTHER_GROUP, so
  // the caller learns that the class does have a group of this type. Asking for 7 gets here only
  // if the hash lacks its key, and that is reported as PM_FAILED.
  if (first->cgId != cgId) return PM_OTHER_GROUP;
  if (copyType == PM_COPY_BACKUP)
    OUT_DIAG("Descriptor not found for backup copy group id %d with domain id %d. \n", static_cast<int>(cgId),
             static_cast<int>(handle));
  else
    OUT_DIAG("Descriptor not found for archive copy group id %d with domain id %d. \n", static_cast<int>(cgId),
             static_cast<int>(handle));
  return PM_FAILED;
}

}  // namespace

// For the grace-period class there is one value per domain, so both outputs receive the same
// backup grace period.
int pmGetBackupRetention(uint32_t handle, int32_t mcId, int32_t cgId, int16_t* retExtra, int16_t* retOnly) {
  return Retention(
      handle, mcId, cgId, PM_COPY_BACKUP,
      [&](pmCgDesc* g) {
        *retExtra = g->retExtra;
        *retOnly = g->retOnly;
      },
      [&](PolicyDomain* d) {
        *retExtra = static_cast<int16_t>(d->backGrace);
        *retOnly = static_cast<int16_t>(d->backGrace);
      });
}

int pmGetArchiveRetention(uint32_t handle, int32_t mcId, int32_t cgId, int16_t* retVer) {
  return Retention(
      handle, mcId, cgId, PM_COPY_ARCHIVE, [&](pmCgDesc* g) { *retVer = g->retVer; },
      [&](PolicyDomain* d) { *retVer = static_cast<int16_t>(d->archGrace); });
}

int pmGetDestination(uint32_t handle, int32_t mcId, int32_t cgId, int16_t copyType, char* pool) {
  pool[0] = '\0';
  return WithGroup(handle, copyType, mcId, cgId, [&](pmCgDesc* g) { CopyName(pool, g->destination); });
}

// A null pool is allowed for callers who only ask whether the class has a destination. Technique 3
// is answered like a class that is not cached.
int pmGetSpaceMgDest(uint32_t handle, int32_t mcId, char* pool) {
  if (pool != nullptr) pool[0] = '\0';
  return WithClass(handle, mcId, [&](pmMcDesc* mc) -> int {
    if (mc->spaceMgTechnique == 3) return PM_NOT_CACHED;
    if (pool != nullptr) CopyName(pool, mc->migDestination);
    return 0;
  });
}

// ===========================================================================
// Serving side of a domain load
// ===========================================================================

namespace {

// Under the cache's lock, `take` of the open domain `handle`: 0, or
// PM_FAILED when the handle names no open domain.
template <class Take>
int WithOpenDomain(uint32_t handle, Take take) {
  pmVars* v = Vars();
  CacheLock lock(v);
  PolicyDomain* d = nullptr;
  // PmGetDomain also deals with a missing anchor, so no separate test is needed here. The entry is
  // valid only while the lock is held, that is, inside `take`.
  if (pm::PmGetDomain(handle, &d) != 0) return PM_FAILED;
  take(d);
  return 0;
}

}  // namespace

int pmGetCacheDomain(DomainDef* out, uint32_t handle) {
  std::memset(out, 0, sizeof *out);
  return WithOpenDomain(handle, [&](PolicyDomain* d) {
    CopyName(out->domainName, d->domainName);
    // The fill keeps no description of the domain, so a single blank takes its place.
    std::strcpy(out->description, " ");
    out->backRetention = static_cast<int16_t>(d->backGrace);
    out->archRetention = static_cast<int16_t>(d->archGrace);
  });
}

int pmGetCachePolicySet(PolicySetDefEx* out, uint32_t handle) {
  std::memset(out, 0, sizeof *out);
  return WithOpenDomain(handle, [&](PolicyDomain* d) {
    CopyName(out->domainName, d->domainName);
    CopyName(out->setName, d->activeSetName);
    std::strcpy(out->description, " ");
    CopyName(out->defMcName, d->defMcName);
    out->defMcId = d->defMcId;
    out->activateDate = d->activateDate;
  });
}

void pmFreeMgmtClassList(MgmtClassDefEx* list) {
  while (list != nullptr) {
    MgmtClassDefEx* next = list->next;
    PK_FREE(list);
    list = next;
  }
}

void pmFreeCopyGroupList(CopyGroupDefEx* list) {
  while (list != nullptr) {
    CopyGroupDefEx* next = list->next;
    PK_FREE(list);
    list = next;
  }
}

// Builds a list of copies that belongs to the caller, who frees it with pmFreeMgmtClassList. The
// copies stay valid after the domain is closed. The order is that of the cached class list.
int pmGetCacheMgmtClass(MgmtClassDefEx** list, uint32_t handle, int* count) {
  *count = 0;
  *list = nullptr;
  pmVars* v = Vars();
  CacheLock lock(v);
  PolicyDomain* d = nullptr;
  if (pm::PmGetDomain(handle, &d) != 0) return PM_FAILED;
  MgmtClassDefEx** tail = list;
  for (pmMcDesc* mc = d->classList; mc != nullptr; mc = mc->next) {
    auto* r = static_cast<MgmtClassDefEx*>(PK_ALLOC(sizeof(MgmtClassDefEx)));
    if (r == nullptr) {
      // The list is complete or absent: if memory runs out, the records built so far are freed and
      // both outputs go back to empty.
      pmFreeMgmtClassList(*list);
      *list = nullptr;
      *count = 0;
      return PM_NO_MEMORY;
    }
    std::memset(r, 0, sizeof *r);
    ++*count;
    CopyName(r->domainName, d->domainName);
    CopyName(r->setName, d->activeSetName);
    CopyName(r->className, mc->className);
    const char* descr = mc->descrPtr != nullptr ? mc->descrPtr : mc->descrBuf;
    CopyText(r->description, descr, PM_DESCR_MAX);
    r->mcId = mc->mcId;
    r->spaceMgTechnique = mc->spaceMgTechnique;
    r->autoMigNonUse = mc->autoMigNonUse;
    r->migRequiresBkup = mc->migRequiresBkup;
    CopyName(r->migDestination, mc->migDestination);
    *tail = r;
    tail = &r->next;
  }
  return 0;
}

// Returns copies of all groups of one class, to be freed with pmFreeCopyGroupList. The class is
// found by its own id. A domain without classes gives an empty list and success, but an unknown
// class in a domain that has some is an error.
int pmGetCachedCopyGroups(const MgmtClassDefEx* mgmtClass, uint32_t handle, CopyGroupDefEx** list) {
  *list = nullptr;
  pmVars* v = Vars();
  CacheLock lock(v);
  PolicyDomain* d = nullptr;
  if (pm::PmGetDomain(handle, &d) != 0) return PM_FAILED;
  if (d->classList == nullptr) return 0;
  pmMcDesc* mc = d->classList;
  while (mc != nullptr && mc->mcId != mgmtClass->mcId) mc = mc->next;
  if (mc == nullptr) {
    OUT_DIAG("Cached management class not found for mgmt class %s  copy groups ignored. domain %s\n",
             mgmtClass->className, d->domainName);
    return PM_FAILED;
  }
  CopyGroupDefEx** tail = list;
  const char* kinds[] = {"backup", "archive", "spmgmt"};
  // The default groups come last and keep PM_DEFAULT_MC_ID as their class id. By that id
  // pmAddCacheCopyGroup on the receiving side sorts them into its own default list.
  pmCgDesc* lists[] = {mc->backupGroups, mc->archiveGroups, mc->defaultGroups};
  for (int k = 0; k < 3; ++k) {
    int rc = 0;
    for (pmCgDesc* g = lists[k]; g != nullptr; g = g->next) {
      auto* r = static_cast<CopyGroupDefEx*>(PK_ALLOC(sizeof(CopyGroupDefEx)));
      if (r == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "CopyGroupDef", 188);
        pmFreeCopyGroupList(*list);
        *list = nullptr;
        return PM_NO_MEMORY;
      }
      std::memset(r, 0, sizeof *r);
      CopyName(r->domainName, mgmtClass->domainName);
      CopyName(r->className, mgmtClass->className);
      CopyName(r->groupName, g->groupName);
      r->copyType = g->copyType;
      r->mcId = g->mcId;
      r->cgId = g->cgId;
      r->frequency = g->frequency;
      r->mode = g->mode;
      r->serialization = g->serialization;
      r->verExists = g->verExists;
      r->verDeleted = g->verDeleted;
      r->retExtra = g->retExtra;
      r->retOnly = g->retOnly;
      r->retVer = g->retVer;
      CopyName(r->destination, g->destination);
      *tail = r;
      tail = &r->next;
    }
    TRACE(TR_PMCACHE, "pmGetCachedCopyGroups: rc %d from %s CGs\n", rc, kinds[k]);
  }
  return 0;
}

// Counts one more open of the domain for this server. It touches only the server's counter; the
// domain's open count is raised by the open itself. An unknown handle is traced and answered with
// 0.
int pmIncrCount(uint32_t handle, const char* serverName) {
  pmVars* v = Vars();
  CacheLock lock(v);
  PolicyDomain* d = v != nullptr ? FindById(v, handle) : nullptr;
  if (d == nullptr) {
    TRACE(TR_PMCACHE, "pmIncrCount: cache not found for domain %d server %s\n", static_cast<int>(handle),
          serverName);
    return 0;
  }
  pmServCounter** tail = &d->serverCounters;
  // The loop leaves `tail` at the final null link, where a new counter is hooked in if the server
  // has none yet.
  for (; *tail != nullptr; tail = &(*tail)->next) {
    if (std::strcmp((*tail)->serverName, serverName) == 0) {
      ++(*tail)->count;
      return 0;
    }
  }
  TRACE(TR_PMCACHE, "pmIncrCount: server count cache not found for domain %d server %s - creating cache\n",
        static_cast<int>(handle), serverName);
  auto* c = static_cast<pmServCounter*>(PK_ALLOC(sizeof(pmServCounter)));
  if (c == nullptr) {
    TRACE(TR_PMCACHE, "pmIncrCount: Unable to allocate pmServCounter\n");
    return PM_NO_MEMORY;
  }
  std::memset(c, 0, sizeof *c);
  CopyText(c->serverName, serverName, PM_SERVER_NAME_MAX);
  c->count = 1;
  *tail = c;
  return 0;
}

// Mode 2 gives back one open of one domain, mode 1 every open the server holds in any domain, with
// the handle ignored; other modes do nothing. The closes go through pmCloseDomain, which takes the
// mutex itself, so they are made after the lock's scope has ended.
int pmDecrCount(uint32_t handle, const char* serverName, uint8_t mode) {
  pmVars* v = Vars();
  if (v == nullptr) return 0;
  if (mode == 2) {
    {
      CacheLock lock(v);
      PolicyDomain* d = FindById(v, handle);
      if (d == nullptr) {
        TRACE(TR_PMCACHE, "pmDecrCount: cache not found for domain %d server %s\n", static_cast<int>(handle),
              serverName);
        return 0;
      }
      pmServCounter* c = d->serverCounters;
      while (c != nullptr && std::strcmp(c->serverName, serverName) != 0) c = c->next;
      if (c == nullptr) {
        TRACE(TR_PMCACHE, "pmDecrCount: server count cache not found for domain %d server %s\n",
              static_cast<int>(handle), serverName);
        return 0;
      }
      // Nothing is counted for this server, so nothing is closed; otherwise an open that belongs
      // to somebody else would be given back.
      if (c->count <= 0) return 0;
      // The count is lowered before the close, which may release the entry
      // with its counters.
      --c->count;
    }
    pmCloseDomain(handle);
    return 0;
  }
  if (mode != 1) return 0;
  TRACE(TR_PMCACHE, "pmDecrCount: closing all open instances of all domains for server %s\n", serverName);
  // The closes are collected first and made later, because a close can release an entry and so
  // change the ring being walked. Ids are kept instead of pointers for the same reason.
  std::vector<std::pair<uint32_t, int32_t>> closes;
  {
    CacheLock lock(v);
    // Every entry is in the id hash, invalidated ones included.
    for (PolicyDomain* head : v->idHash) {
      if (head == nullptr) continue;
      PolicyDomain* d = head;
      do {
        for (pmServCounter* c = d->serverCounters; c != nullptr; c = c->next) {
          if (std::strcmp(c->serverName, serverName) != 0) continue;
          int32_t count = c->count;
          // Cleared while the lock is held, so a second call for the same server does not close
          // these opens again.
          c->count = 0;
          if (count > d->openCount) {
            OUT_DIAG("Remote accesses are greater than  total for server %s domain id  %d %s", serverName,
                     static_cast<int>(d->domainId), d->domainName);
            count = d->openCount;
          }
          if (count > 0) closes.emplace_back(d->domainId, count);
        }
        d = d->idNext;
      } while (d != head);
    }
  }
  for (const auto& [id, count] : closes)
    for (int32_t i = 0; i < count; ++i) pmCloseDomain(id);
  return 0;
}

// ===========================================================================
// Agent side of a domain load
// ===========================================================================

void pmSetLoadServerHandle(void* domain, uint32_t serverHandle) {
  // From here on Release will hand this handle back to the database server when the entry goes,
  // also if the rest of the load fails.
  pmVars* v = Vars();
  CacheLock lock(v);
  static_cast<PolicyDomain*>(domain)->serverHandle = serverHandle;
}

int pmAddCacheDomain(const DomainDef* def, void* domain) {
  auto* d = static_cast<PolicyDomain*>(domain);
  pmVars* v = Vars();
  CacheLock lock(v);
  // The entry keeps the name it was opened by (its place in the name hash).
  d->backGrace = def->backRetention;
  d->archGrace = def->archRetention;
  return 0;
}

// Has to run before the classes are added: pmAddCacheMgmtClass compares each class with the
// default class id stored here.
int pmAddCachePolicySet(const PolicySetDefEx* def, void* domain) {
  auto* d = static_cast<PolicyDomain*>(domain);
  pmVars* v = Vars();
  CacheLock lock(v);
  CopyName(d->activeSetName, def->setName);
  CopyName(d->defMcName, def->defMcName);
  d->defMcId = def->defMcId;
  d->activateDate = def->activateDate;
  return 0;
}

// Appends one received class to the entry being loaded. The classes must arrive before their copy
// groups, because pmAddCacheCopyGroup looks its class up in this list.
int pmAddCacheMgmtClass(const MgmtClassDefEx* def, void* domain) {
  auto* d = static_cast<PolicyDomain*>(domain);
  pmVars* v = Vars();
  CacheLock lock(v);
  auto* mc = static_cast<pmMcDesc*>(PK_ALLOC(sizeof(pmMcDesc)));
  if (mc == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "pmMcDesc", static_cast<int>(sizeof(pmMcDesc)));
    return PM_NO_MEMORY;
  }
  std::memset(mc, 0, sizeof *mc);
  CopyName(mc->className, def->className);
  mc->mcId = def->mcId;
  size_t length = strnlen(def->description, PM_DESCR_MAX);
  if (SetDescription(mc, def->description, length, PM_FAILED) != 0) {
    // The class is not linked to the domain yet, so nobody else would free it.
    PK_FREE(mc);
    return PM_FAILED;
  }
  mc->spaceMgTechnique = def->spaceMgTechnique;
  mc->autoMigNonUse = def->autoMigNonUse;
  mc->migRequiresBkup = def->migRequiresBkup;
  CopyName(mc->migDestination, def->migDestination);
  mc->domain = d;
  pmMcDesc** tail = &d->classList;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = mc;
  if (mc->mcId == d->defMcId) d->defaultClass = mc;
  TRACE(TR_PMCACHE,
        "Mgmt class %s loaded into policy cache; Domain=%s, Descr=%s, SpaceMgmtTech=%d, AutoMigNonUse=%d, "
        "MigReqBackup=%d, MigDest=%s.\n",
        mc->className, d->domainName, mc->descrPtr, mc->spaceMgTechnique, mc->autoMigNonUse, mc->migRequiresBkup,
        mc->migDestination);
  return 0;
}

int pmAddCacheCopyGroup(const CopyGroupDefEx* def, void* domain) {
  auto* d = static_cast<PolicyDomain*>(domain);
  pmVars* v = Vars();
  CacheLock lock(v);
  // The key uses the handle of this cache, not the one of the database server. A group that is
  // already there is skipped and reported as success, so a repeated record does no harm.
  if (FindGroup(v, d->domainId, def->copyType, def->mcId, def->cgId) != nullptr) {
    TRACE(TR_PMCACHE,
          "pmAddCacheCopyGroup: Copy Group already exists in cache: domainid %d cgtype %d mcid %d cgid %d\n",
          static_cast<int>(d->domainId), def->copyType, static_cast<int>(def->mcId), static_cast<int>(def->cgId));
    return 0;
  }
  // For a group with PM_DEFAULT_MC_ID this returns the default class, which is known only once the
  // policy set and that class have been added.
  pmMcDesc* mc = FindClass(d, def->mcId);
  if (mc == nullptr) {
    OUT_DIAG("Cached management class not found for copy group %s  copy group ignored. domain %s copy type %d\n",
             def->groupName, d->domainName, def->copyType);
    return PM_FAILED;
  }
  if (def->copyType != PM_COPY_BACKUP && def->copyType != PM_COPY_ARCHIVE) {
    OUT_DIAG("Unknown active copy type (%d) read for domain %s, class %s, group %s; ignored\n", def->copyType,
             d->domainName, mc->className, def->groupName);
    return PM_FAILED;
  }
  auto* g = static_cast<pmCgDesc*>(PK_ALLOC(sizeof(pmCgDesc)));
  if (g == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "pmCgDesc", static_cast<int>(sizeof(pmCgDesc)));
    return PM_NO_MEMORY;
  }
  std::memset(g, 0, sizeof *g);
  g->domainId = d->domainId;
  g->mcId = def->mcId;
  g->cgId = def->cgId;
  CopyName(g->groupName, def->groupName);
  g->copyType = def->copyType;
  g->frequency = def->frequency;
  g->mode = def->mode;
  g->serialization = def->serialization;
  CopyName(g->destination, def->destination);
  g->ownerClass = mc;
  // Default groups of either type share one list, kept apart from the class's own groups, so
  // FirstOfType does not meet them.
  bool toDefault = def->mcId == PM_DEFAULT_MC_ID;
  if (def->copyType == PM_COPY_BACKUP) {
    g->verExists = def->verExists;
    g->verDeleted = def->verDeleted;
    g->retExtra = def->retExtra;
    g->retOnly = def->retOnly;
    g->retVer = def->retVer;
    AppendGroup(toDefault ? mc->defaultGroups : mc->backupGroups, g);
  } else {
    g->retVer = def->retVer;
    AppendGroup(toDefault ? mc->defaultGroups : mc->archiveGroups, g);
  }
  // The result needs no test: the look-up above found the key free, and the mutex has been held
  // since.
  GroupHash(v, g);
  return 0;
}

// ===========================================================================
// Anchor
// ===========================================================================

namespace pm {

// The zeroed block already is an empty cache: all bucket heads and the LRU head are null and the
// counts are 0. A negative cacheLimit means no eviction. The anchor is set last, when the mutex
// and latches exist, because Vars() hands it out from then on.
int CreateAnchor(int cacheLimit) {
  auto* v = static_cast<pmVars*>(PK_ALLOC(sizeof(pmVars)));
  if (v == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "pmVars", static_cast<int>(sizeof(pmVars)));
    OUT_DIAG("Insufficient memory to initialize policy manager.\n");
    return -1;
  }
  std::memset(v, 0, sizeof *v);
  pkCreateMutex(&v->mutex);
  v->cacheLimit = cacheLimit;
  CreateXLatch(&v->mcIdLatch);
  CreateXLatch(&v->cgIdLatch);
  pkSetAnchor(ANCHOR_POLICY, v);
  return 0;
}

}  // namespace pm

// Releases every entry, open or not, so no other thread may still be working with the cache.
void pmTerm() {
  pmVars* v = Vars();
  if (v == nullptr) return;
  Notices notices;
  pkAcquireMutex(&v->mutex);
  // The id hash is used because it also holds the invalidated entries, which the name hash no
  // longer has. `head` refers to the bucket itself, so each Discard moves it on to the next entry,
  // and to null after the last.
  for (PolicyDomain*& head : v->idHash) {
    while (head != nullptr) {
      PolicyDomain* d = head;
      Discard(v, d, notices);
    }
  }
  pkReleaseMutex(&v->mutex);
  SendNotices(notices);
  // The anchor is cleared before the mutex and the block go, so later calls find no anchor and
  // return early instead of using freed memory.
  pkSetAnchor(ANCHOR_POLICY, nullptr);
  DestroyXLatch(&v->mcIdLatch);
  DestroyXLatch(&v->cgIdLatch);
  pkDestroyMutex(&v->mutex);
  PK_FREE(v);
}
