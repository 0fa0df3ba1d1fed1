// The end of a client node session: its accounting record, the affinity
// clusters that gather the sessions of one client operation (joining,
// statistics, deletion, ageing) and the summary records that the last
// session of an operation writes. See node/README.md ("Session end").
#include <cstdio>
#include <cstring>

#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tr.h"
#include "node/node_int.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"

namespace node {

namespace {

constexpr int kAgeDays = 8;
constexpr int kListText = 1000;

int Num(const SessionDescriptor* s) { return static_cast<int>(s->sessNum); }

bool Zero(HiLo64 v) { return v.hi == 0 && v.lo == 0; }

// Affinity id and node together identify a cluster, since two nodes can use the same 16-bit id. No
// lock is taken, so the caller must hold affinityMutex. `position` counts from 1 and stays
// untouched when nothing matches.
SmAffinityCluster* Find(SmAnchor* smv, int32_t nodeId, uint16_t id, int* position) {
  int n = 0;
  for (SmAffinityCluster* c = smv->affinityList; c != nullptr; c = c->next) {
    ++n;
    if (c->affinityId == id && c->nodeId == nodeId) {
      if (position != nullptr) *position = n;
      return c;
    }
  }
  return nullptr;
}

int Count(SmAnchor* smv) {
  int n = 0;
  for (SmAffinityCluster* c = smv->affinityList; c != nullptr; c = c->next) ++n;
  return n;
}

// A new cluster appended to the list (affinity mutex held), or null after
// message 132 naming `caller`.
SmAffinityCluster* Create(SmAnchor* smv, const SessionDescriptor* s, uint16_t id, const char* caller) {
  auto* c = static_cast<SmAffinityCluster*>(PK_ALLOC(sizeof(SmAffinityCluster)));
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, caller, 112);
    return nullptr;
  }
  // The zeroes matter: statistics are added onto these totals, a cleaner of 0 means that no
  // session has claimed the cluster, and the null next ends the list.
  std::memset(c, 0, sizeof *c);
  std::memcpy(c->eyeCatcher, "AFFNDESC", 8);
  c->affinityId = id;
  c->nodeId = s->nodeId;
  // The creating session is already counted here, so a caller must not increment again after
  // Create.
  c->sessionCount = 1;
  c->remaining = 1;
  pkCreateCondition(&c->condition);
  LocalDate(&c->created);
  SmAffinityCluster** tail = &smv->affinityList;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = c;
  return c;
}

void Unlink(SmAnchor* smv, SmAffinityCluster* cluster) {
  for (SmAffinityCluster** p = &smv->affinityList; *p != nullptr; p = &(*p)->next) {
    if (*p == cluster) {
      *p = cluster->next;
      return;
    }
  }
}

void Free(SmAffinityCluster* cluster) {
  pkDestroyCondition(&cluster->condition);
  PK_FREE(cluster);
}

// A creation date equal to or later than today counts as 0 days, so a clock that was set back
// can't make a cluster look old.
int DaysOld(PackedDate created, PackedDate today) {
  if (CmpDate(today, created) <= 0) return 0;
  return SubDate(today, created);
}

}  // namespace

// A session without an affinity id gets the low 16 bits of its session number instead: session
// 65541 (0x10005) falls into cluster 5.
uint16_t AffinityIdOf(const SessionDescriptor* s) {
  return s->affinityId != 0 ? s->affinityId : static_cast<uint16_t>(s->sessNum & 0xFFFFu);
}

void NdPrintAffinityClusterList() {
  if (!TR_ENABLED(TR_ACCNT)) return;
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr) return;
  char text[kListText] = {};
  size_t used = 0;
  bool cut = false;
  int count = 0;
  for (SmAffinityCluster* c = smv->affinityList; c != nullptr; c = c->next) {
    ++count;
    if (cut) continue;
    char one[16];
    int n = std::snprintf(one, sizeof one, "%d->", c->affinityId);
    // Keeps a zero byte behind the text as its terminator: with 995 bytes used, a four-character
    // entry such as "12->" gives 999 and is cut.
    if (used + static_cast<size_t>(n) >= kListText - 1) {
      TRACE(TR_ACCNT, "Affinity List to long for full display.\n");
      cut = true;
      continue;
    }
    std::memcpy(text + used, one, static_cast<size_t>(n));
    used += static_cast<size_t>(n);
  }
  TRACE(TR_ACCNT, "Affinity List (%d) listhead %x:-> %s\n", count,
        static_cast<unsigned>(reinterpret_cast<uintptr_t>(smv->affinityList)), text);
}

// Takes and releases affinityMutex itself, unlike the statistics and delete functions below, which
// rely on the caller for it. A result of -1 leaves the session's affinityState as it was.
int NdAddSessionToAffinityCluster(SessionDescriptor* s) {
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr) return -1;
  uint16_t id = AffinityIdOf(s);
  pkAcquireMutex(&smv->affinityMutex);
  int position = 0;
  SmAffinityCluster* c = Find(smv, s->nodeId, id, &position);
  if (c != nullptr) {
    // sessionCount keeps growing and ends up as the process count of the summary records, while
    // remaining goes down as sessions end and tells the master when it can stop waiting.
    c->sessionCount++;
    c->remaining++;
    TRACE(TR_ACCNT, "Using affinityId cluster: %d, sess: %d.  After increment: count: %d, remaining: %d\n", id, Num(s),
          c->sessionCount, c->remaining);
  } else {
    bool empty = smv->affinityList == nullptr;
    c = Create(smv, s, id, "NdAddSessionToAffinityCluster");
    if (c == nullptr) {
      pkReleaseMutex(&smv->affinityMutex);
      return -1;
    }
    if (empty)
      TRACE(TR_ACCNT, "Creating first affinityId cluster: %d, sess: %d\n", id, Num(s));
    else
      TRACE(TR_ACCNT, "Creating new affinityId cluster: %d, sess: %d, now %d in list\n", id, Num(s), Count(smv));
  }
  NdPrintAffinityClusterList();
  s->affinityState = 0;
  pkReleaseMutex(&smv->affinityMutex);
  return 0;
}

// Needs an existing anchor and affinityMutex held by the caller. If the cluster is gone, for
// instance aged out, a new one is made that counts only this session, which then finds remaining
// at 1 and acts as the last. A null `loop` leaves out the failure counts.
int NdAddAffinityStatistics(SessionDescriptor* s, NodeLoop* loop) {
  SmAnchor* smv = smGetAnchor();
  uint16_t id = AffinityIdOf(s);
  SmAffinityCluster* c = Find(smv, s->nodeId, id, nullptr);
  if (c == nullptr) {
    bool empty = smv->affinityList == nullptr;
    c = Create(smv, s, id, "NdAddAffinityStatistics");
    if (c == nullptr) {
      // Marked as done even on failure, so that EndNodeSession won't start the affinity work for
      // this session again.
      s->affinityState = 1;
      return -1;
    }
    if (empty)
      TRACE(TR_ACCNT, "2nd chance: Adding first affinityId cluster: %d, sess: %d\n", id, Num(s));
    else
      TRACE(TR_ACCNT, "2nd chance: Adding new affinityId cluster: %d, sess: %d\n", id, Num(s));
  } else {
    TRACE(TR_ACCNT, "Adding to existing affinityId cluster: %d, sess: %d, count: %d, remaining #: %d\n", id, Num(s),
          c->sessionCount, c->remaining);
  }
  TRACE(TR_ACCNT, "  termReason: %d, isMaster Back,Res,Arch,Ret: %d:%d:%d:%d\n", s->termReason,
        s->affinityMasterBackup, s->affinityMasterRestore, s->affinityMasterArchive, s->affinityMasterRetrieve);
  auto add = [&](HiLo64* total, HiLo64 amount) {
    if (!Zero(amount)) *total = Add64(*total, amount);
  };
  add(&c->bytesReceived, s->bytesReceived);
  add(&c->bytesSent, s->bytesSent);
  add(&c->archiveBytes, s->archiveInsBytes);
  add(&c->retrieveBytes, s->archiveRetrBytes);
  add(&c->backupBytes, s->backupInsBytes);
  add(&c->restoreBytes, s->backupRestBytes);
  if (loop != nullptr) {
    c->failedArchive += loop->failed[KIND_ARCHIVE];
    c->failedRetrieve += loop->failed[KIND_RETRIEVE];
    c->failedBackup += loop->failed[KIND_BACKUP];
    c->failedRestore += loop->failed[KIND_RESTORE];
  }
  // Waits count only for sessions that moved object data. A session with 60000 ms of idle time and
  // four zero object totals adds nothing, even if its bytesSent is not zero.
  if (!Zero(s->archiveInsBytes) || !Zero(s->archiveRetrBytes) || !Zero(s->backupInsBytes) ||
      !Zero(s->backupRestBytes)) {
    c->idleWait += s->idleWaitMs;
    c->commWait += s->commWaitMs;
    c->mediaWait += s->mediaWaitMs;
  }
  s->affinityState = 1;
  return 0;
}

// Gives 1 when the cluster was unlinked and freed, 0 when it doesn't exist or another session has
// claimed it. After a 1, pointers to the cluster are no longer valid.
int NdDelAffinityCluster(SessionDescriptor* s, int32_t nodeId, uint16_t id) {
  SmAnchor* smv = smGetAnchor();
  SmAffinityCluster* c = Find(smv, nodeId, id, nullptr);
  if (c == nullptr) {
    TRACE(TR_ACCNT, "Attempt to delete cluster that doesn't exist: %d, %d in list\n", id, Count(smv));
    return 0;
  }
  // A cleaner may be asleep on this cluster's condition in AffinitySummary, so another session
  // must not free it.
  if (c->cleaner != 0 && c->cleaner != s->sessNum) {
    TRACE(TR_ACCNT, "Affinity Cluster #%d Not deleted by session %d\ncleaner %d has been identified.\n", id, Num(s),
          static_cast<int>(c->cleaner));
    return 0;
  }
  NdPrintAffinityClusterList();
  Unlink(smv, c);
  TRACE(TR_ACCNT, "Affinity Cluster #%d deleated by session (%d):\n", id, Num(s));
  Free(c);
  NdPrintAffinityClusterList();
  return 1;
}

namespace {

struct EndTimes {
  PackedDate end;
  int32_t elapsedMs;
  const char* address;
  int result;
};

// The waits arrive in milliseconds and are stored as whole seconds, rounded down: 1999 becomes 1.
void Summary(SessionDescriptor* s, const EndTimes& t, const char* activity, uint32_t examined, uint32_t affected,
             uint32_t failed, HiLo64 bytes, uint32_t commMs, uint32_t idleMs, uint32_t mediaMs, int threads) {
  ActivitySummary a{};
  a.startTime = s->startDate;
  a.endTime = t.end;
  a.number = static_cast<int32_t>(s->sessNum);
  a.activity = activity;
  a.entity = s->nodeName;
  a.commMethod = s->commMethod;
  a.address = t.address;
  a.scheduleName = s->schedName[0] != '\0' ? s->schedName : nullptr;
  a.examined = Make64(examined);
  a.affected = Make64(affected);
  a.failed = Make64(failed);
  a.bytes = bytes;
  a.commWait = static_cast<int32_t>(commMs / 1000);
  a.idleWait = static_cast<int32_t>(idleMs / 1000);
  a.mediaWait = static_cast<int32_t>(mediaMs / 1000);
  a.processes = threads;
  a.successful = t.result == 0 ? 1 : 0;
  admLogSummary(a);
}

// Indexed by kind. The arrays own, flags, bytes and failed in AffinitySummary use this same order,
// so a new kind has to go into each of them at the same place.
const char* const kKindNames[KIND_COUNT] = {"ARCHIVE", "RETRIEVE", "BACKUP", "RESTORE"};

// An ending session adds its totals to the cluster, then either leaves as a helper, lowering
// remaining and signalling, or becomes the master, which waits for the others, takes the records
// and normally deletes the cluster. A master's thread can therefore block here until the other
// sessions have ended.
void AffinitySummary(NodeLoop* loop, const EndTimes& t) {
  SessionDescriptor* s = loop->s;
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr) return;
  pkAcquireMutex(&smv->affinityMutex);
  // Must come before remaining is lowered, since the master reads the totals once it is the only
  // one left. A failed creation shows up below, when Find returns null.
  NdAddAffinityStatistics(s, loop);
  uint16_t id = AffinityIdOf(s);
  PackedDate today;
  LocalDate(&today);
  // Ageing: clusters of other operations whose sessions never all ended.
  for (SmAffinityCluster* c = smv->affinityList; c != nullptr;) {
    // Taken before the deletion, which frees c.
    SmAffinityCluster* next = c->next;
    bool mine = c->affinityId == id && c->nodeId == s->nodeId;
    int days = DaysOld(c->created, today);
    // The session's own cluster and one with a cleaner are spared whatever their age. Another
    // cluster stays at 7 days and goes at 8.
    if (!mine && days >= kAgeDays && c->cleaner == 0) {
      TRACE(TR_ACCNT, "Affinity Cluster #%d is %d days old, session %d deleting it.\n", c->affinityId, days, Num(s));
      NdDelAffinityCluster(s, c->nodeId, c->affinityId);
    }
    c = next;
  }
  SmAffinityCluster* c = Find(smv, s->nodeId, id, nullptr);
  if (c == nullptr) {
    pkReleaseMutex(&smv->affinityMutex);
    return;
  }
  const uint32_t own[KIND_COUNT] = {s->archiveInsCount, s->archiveRetrCount, s->backupInsCount, s->backupRestCount};
  int32_t* flags[KIND_COUNT] = {&s->affinityMasterArchive, &s->affinityMasterRetrieve, &s->affinityMasterBackup,
                                &s->affinityMasterRestore};
  bool master = false;
  for (int k = 0; k < KIND_COUNT; ++k) {
    if (own[k] != 0 || loop->failed[k] != 0) {
      loop->affected[k] = own[k];
      *flags[k] = 1;
      master = true;
    }
    if (*flags[k] != 0) master = true;
  }
  // Only this session is left, so it has to deal with the cluster even if it handled no objects
  // itself.
  if (c->remaining == 1) master = true;
  // Only one session may wait as master. If the last two both waited for remaining to drop from 2
  // to 1, neither would lower it and both would wait forever. The second therefore goes on as a
  // helper with its flags cleared.
  if (master && c->cleaner != 0 && c->cleaner != s->sessNum) {
    TRACE(TR_ACCNT, "A second master is trying to cleanup, denied access.  Session %d is cleaner\n",
          static_cast<int>(c->cleaner));
    master = false;
    for (int32_t* f : flags) *f = 0;
  }
  if (!master) {
    c->remaining--;
    TRACE(TR_ACCNT, "(%d) Signaling Master\n", Num(s));
    pkSignalCondition(&c->condition);
    TRACE(TR_ACCNT, "(%d) Signal Complete\n", Num(s));
    pkReleaseMutex(&smv->affinityMutex);
    return;
  }
  // Claimed before the wait, because the wait gives up the mutex: the claim keeps ageing and other
  // would-be masters away from the cluster meanwhile.
  c->cleaner = s->sessNum;
  // The master doesn't lower remaining for itself, so 1 means that the others are done: with three
  // sessions it goes 3, 2, 1. The test is repeated after each wake-up, since one signal stands for
  // one session and new sessions can join in between.
  while (c->remaining > 1) {
    TRACE(TR_ACCNT, "(%d) Master waiting for signal. Remaining: %d\n", Num(s), c->remaining);
    pkWaitCondition(&c->condition, &smv->affinityMutex);
  }
  TRACE(TR_ACCNT, "(%d)\tmasterSend: %d:%d  \tmasterRecv : %d:%d\n", Num(s), c->bytesSent.hi, c->bytesSent.lo,
        c->bytesReceived.hi, c->bytesReceived.lo);
  TRACE(TR_ACCNT, "(%d)\tmasterThreadCount: %d\n", Num(s), c->sessionCount);
  const HiLo64 bytes[KIND_COUNT] = {c->archiveBytes, c->retrieveBytes, c->backupBytes, c->restoreBytes};
  const uint32_t failed[KIND_COUNT] = {c->failedArchive, c->failedRetrieve, c->failedBackup, c->failedRestore};
  // The records are taken from the cluster under the mutex and written
  // after it is given back: they are database round trips, and every
  // session's start and end takes this mutex.
  struct Record {
    int kind;
    HiLo64 bytes;
    uint32_t failed;
  };
  Record records[KIND_COUNT];
  int count = 0;
  bool anyBytes = false;
  for (int k = 0; k < KIND_COUNT; ++k) {
    if (!Zero(bytes[k])) anyBytes = true;
    if (*flags[k] == 0) continue;
    if (Zero(bytes[k]) && failed[k] == 0) {
      TRACE(TR_ACCNT, "isMaster%s True, Not cutting record for this session, no bytes moved.  affinityId: %d, sess: %d\n",
            kKindNames[k], id, Num(s));
      continue;
    }
    records[count++] = Record{k, bytes[k], failed[k]};
  }
  // Copied because the cluster may be freed below, before the records are written.
  const uint32_t commWait = c->commWait, idleWait = c->idleWait, mediaWait = c->mediaWait;
  const int sessionCount = c->sessionCount;
  const HiLo64 received = c->bytesReceived, sent = c->bytesSent;
  // The last session may have no kind of its own while others left bytes behind. The cluster then
  // stays, and the claim is withdrawn so that a later session can take it over or ageing can
  // remove it.
  if (count == 0 && anyBytes) {
    TRACE(TR_ACCNT, "Not deleting cluster.  No record cut, however, data exists in cluster\n");
    master = false;
    c->cleaner = 0;
    c->remaining--;
  }
  if (master) {
    c->cleaner = s->sessNum;
    NdDelAffinityCluster(s, s->nodeId, id);
  }
  pkReleaseMutex(&smv->affinityMutex);
  for (int i = 0; i < count; ++i) {
    const Record& r = records[i];
    TRACE(TR_ACCNT, "Inserting Summary record: Affinity Id: %d  Session: %d\n", id, Num(s));
    Summary(s, t, kKindNames[r.kind], loop->examined[r.kind], loop->affected[r.kind], r.failed, r.bytes, commWait,
            idleWait, mediaWait, sessionCount);
    HiLo64 stored = HiLo64{static_cast<uint32_t>(loop->bfBytes), static_cast<uint32_t>(loop->bfBytes >> 32)};
    admSetNodeAcnt(s->nodeName, s->commMethod, received, sent, t.elapsedMs, static_cast<int32_t>(idleWait),
                   static_cast<int32_t>(commWait), static_cast<int32_t>(mediaWait), s->aggregateSize,
                   loop->bfCount1, loop->bfCount2, stored);
  }
}

}  // namespace

// Without `spaceManagement` the four space-management values are passed as zeros. The accounting
// lock is held across psAccount, so sessions that end together write their records one at a time.
void WriteSessionAccounting(const SessionDescriptor* s, int32_t durationMs, bool spaceManagement) {
  if (!admAccountingEnabled()) return;
  smLockAccounting();
  HiLo64 total = Add64(s->bytesSent, s->bytesReceived);
  psAccount(s->nodeName, s->owner, s->platform, s->authRequired != 0 ? 1 : 0, s->commMethod,
            s->termReason == SESS_TERM_NONE ? 1 : 0, static_cast<int32_t>(s->archiveInsCount), s->archiveInsBytes,
            static_cast<int32_t>(s->archiveRetrCount), s->archiveRetrBytes, static_cast<int32_t>(s->backupInsCount),
            s->backupInsBytes, static_cast<int32_t>(s->backupRestCount), s->backupRestBytes, total, durationMs,
            static_cast<int32_t>(s->idleWaitMs), static_cast<int32_t>(s->commWaitMs),
            static_cast<int32_t>(s->mediaWaitMs), s->sessType,
            spaceManagement ? static_cast<int32_t>(s->hsmInsCount) : 0, spaceManagement ? s->hsmInsBytes : HiLo64{},
            spaceManagement ? static_cast<int32_t>(s->hsmRecallCount) : 0,
            spaceManagement ? s->hsmRecallBytes : HiLo64{});
  smUnlockAccounting();
}

void EndNodeSession(NodeLoop* loop) {
  SessionDescriptor* s = loop->s;
  PkTime now;
  pkGetTime(&now);
  EndTimes t{};
  // Measured first, because AffinitySummary can wait a long time for other sessions and that wait
  // is not part of the duration.
  t.elapsedMs = pkSubTime(&now, &s->sessStart);
  SmAnchor* smv = smGetAnchor();
  WriteSessionAccounting(s, t.elapsedMs, true);
  LocalDate(&t.end);
  char address[COMM_ADDRESS_SIZE + COMM_PORT_SIZE + 2] = {};
  if (s->address[0] != '\0') {
    if (s->port[0] != '\0')
      std::snprintf(address, sizeof address, "%s:%s", s->address, s->port);
    else
      std::snprintf(address, sizeof address, "%s", s->address);
    t.address = address;
  }
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  t.result = s->termReason;
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
  // A scheduled session that ended normally reports its schedule's failure.
  if (t.result == 0 && s->schedName[0] != '\0' && s->schedResultCode != 0) t.result = s->schedResultCode;
  ServerOptions* options = optServerOptions();
  // Missing options count as summaries switched on. The switch governs the affinity records only;
  // the two space-management records below don't depend on it.
  bool summaries = options == nullptr || options->clientSummaryStatistics != 0;
  if (summaries && s->affinityState != 1) AffinitySummary(loop, t);
  // Migration and recall bypass the cluster: the session reports its own counts and waits, with
  // affected equal to examined and one process.
  if (s->hsmInsCount != 0)
    Summary(s, t, "HSM-MIGRATE", s->hsmInsCount, s->hsmInsCount, 0, s->hsmInsBytes, s->commWaitMs, s->idleWaitMs,
            s->mediaWaitMs, 1);
  if (s->hsmRecallCount != 0)
    Summary(s, t, "RECALL", s->hsmRecallCount, s->hsmRecallCount, 0, s->hsmRecallBytes, s->commWaitMs,
            s->idleWaitMs, s->mediaWaitMs, 1);
}

}  // namespace node
