// Idle mount points and dismounts: a closed volume stays mounted on an Idle
// mount point of its own or is dismounted at once; a later open of the same
// volume takes the idle mount over; a new mount that finds the class or the
// library at its limit dismounts an idle volume; the idle-dismount thread
// dismounts volumes whose retention has passed; background dismounts are
// retried. See device/README.md ("Idle mount points and dismounts").
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "device/pvr_calls.h"
#include "device/pvr_int.h"
#include "device/pvr_road_calls.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/tr.h"
#include "device/pvr_media.h"

namespace {

// Counts the retries after a failed dismount, not the attempts: the first failure makes
// dismountRetries 1, the fifth makes it 5, and the sixth finds 5 < 5 false and gives up. Setting
// dismountRetries to this value up front is how the synchronous paths forbid a retry.
constexpr int kMaxDismountRetries = 5;
constexpr const char* kLocalServer = "$$LOCALSERVER$$";

MutexHandle& V() { return pvrVars()->mutex; }

// The PVRV mutex comes first and the class latch second; Unlock goes the other way.
// PerformDismount calls the pair in reverse, Unlock and then Lock, so its caller must hold both.
void Lock(pvrClassDesc* cls) {
  pkAcquireMutex(&V());
  pvr::LatchExclusive(cls);
}
void Unlock(pvrClassDesc* cls) {
  pvr::Unlatch(cls);
  pkReleaseMutex(&V());
}

// In seconds: IdlePass compares it with a retention already turned from minutes into seconds. 60
// stands in while there are no server options.
int ServerMountRetention() {
  const ServerOptions* o = optServerOptions();
  return o != nullptr ? o->mountRetention : 60;
}
int SharedLibIdle() {
  const PlatformOptions* p = psPlatformOptions();
  return p != nullptr ? p->sharedLibIdle : 0;
}

// The library type of the volume's mount: the drive's library, else the
// class's library as recorded at the open.
int LibTypeOf(const pvrMountDesc* mp) {
  // The drive is asked first, as its library is the current one; libType alone serves mounts
  // without a drive, and is -1 after ResetMp.
  if (mp->drive != nullptr && mp->drive->library != nullptr) return mp->drive->library->libType;
  return mp->libType;
}

// Copies what describes the mounted volume, not the state of the mount point: status, mpId,
// waiters, dismountPending, dismountRetries and the source stay as they are in `to`. Afterwards
// both mount points name the same volume and agent, so the caller has to clear one of them, as
// ResetMp does after a close and PvrFindIdleMp does before it destroys the idle one.
void CopyMpDesc(pvrMountDesc* to, const pvrMountDesc* from) {
  to->devClass = from->devClass;
  to->lastUsed = from->lastUsed;
  to->volume = from->volume;
  to->drive = from->drive;
  to->agent = from->agent;
  to->useFlag = from->useFlag;
  to->mountMode = from->mountMode;
  to->reuse = from->reuse;
  to->dismount = from->dismount;
  to->retry = from->retry;
  to->side = from->side;
  to->volNameLen = from->volNameLen;
  std::memcpy(to->volName, from->volName, sizeof to->volName);
  to->libType = from->libType;
}

// The session descriptor moves to the new mount point, which frees it.
void CopyRemoteInfo(pvrMountDesc* to, pvrMountDesc* from) {
  to->srcType = from->srcType;
  std::memcpy(to->srcName, from->srcName, sizeof to->srcName);
  to->remoteType = from->remoteType;
  to->remoteDesc = from->remoteDesc;
  to->remoteAccess = from->remoteAccess;
  from->remoteDesc = nullptr;
}

// The caller's mount point after its volume went elsewhere or was
// dismounted: Reserved and empty; its path source stays.
void ResetMp(pvrMountDesc* mp) {
  PvrChangeMpStatus(mp, MP_RESERVED);
  mp->syncDismount = 0;
  mp->volume = nullptr;
  mp->agent = nullptr;
  mp->drive = nullptr;
  mp->dismount = 0;
  mp->waiters = 0;
  // Armed again for the next dismount: WaitForDismount waits as long as this is non-zero, so a
  // zero left over would let a waiter through before the dismount had ended.
  mp->dismountPending = 1;
  mp->dismountRetries = 0;
  mp->dismountRc = 0;
  mp->forceDismount = 0;
  mp->volNameLen = 0;
  mp->volName[0] = '\0';
  mp->ownerText[0] = '\0';
  mp->retry = 0;
  mp->clientRequest = nullptr;
  mp->forClient = 0;
  // No library: LibTypeOf then gives -1, for which KeepsDriveList is false and PerformDismountNow
  // sees no drive.
  mp->libType = -1;
  mp->inputKeeper = nullptr;
}

// Decides from the mount point's own fields, so PvrRecycleMp can ask it about the idle copy. A
// request for dismount, a class retention of 0 or a recovery in the class outweighs the use of the
// volume.
bool DismountAtOnce(const pvrMountDesc* mp, const pvrClassDesc* cls) {
  if (mp->dismount != 0 || cls->mountRetention == 0 || cls->recoveryCount > 0) return true;
  switch (mp->useFlag) {
    case MPUSE_DBBACKUP: case MPUSE_DBSNAPSHOT: case MPUSE_DUMPLOADDB: case MPUSE_OBJECTSET: return true;
    default: break;
  }
  // Import/export and the two RPF uses give up the mount only after writing (mode 1); a volume
  // they read stays idle like the others.
  return mp->mountMode == 1 &&
         (mp->useFlag == MPUSE_IMPORTEXPORT || mp->useFlag == MPUSE_RPF || mp->useFlag == MPUSE_RPFS);
}

// Waits (PVRV mutex and the latches held) until the dismount of `mp` has
// ended; the latches of the class (or of its ring) are given up for the
// wait. The waiters count keeps `mp` alive meanwhile.
void WaitForDismount(pvrMountDesc* mp, pvrClassDesc* latched, bool ring) {
  // A loop, because a wake-up does not prove that this dismount has ended. A failure that will be
  // retried leaves dismountPending set, so the wait spans the retries too; the outcome is then in
  // dismountRc. `ring` has to match the latches the caller really holds.
  while (mp->dismountPending != 0) {
    if (ring) PvrReleaseDevClassLatches(latched, 0, __FILE__, __LINE__);
    else pvr::Unlatch(latched);
    // The latches must be free by now: the dismounting thread takes the class latch in Lock before
    // it can finish and broadcast. The wait itself gives up the mutex.
    pkWaitCondition(&mp->dismountDone, &V());
    if (ring) PvrGetDevClassLatches(latched, 0, 1, __FILE__, __LINE__);
    else pvr::LatchExclusive(latched);
  }
}

// What a dismount leaves to do once its thread holds no device-layer lock:
// waking the mount-point agent, and the aftermath of a dismount that failed
// for good. A mount point that was destroyed may have been its class's
// last, so the class may go as soon as the locks are given up: nothing of
// it is touched after that.
struct PendingWork {
  bool notify = false;
  std::vector<std::string> failed;  // volumes whose dismount failed for good
};
// One per thread: PerformDismountNow fills it under the locks, and the same thread empties it
// through RunPendingDismountWork after releasing them.
thread_local PendingWork gPending;

// Marks a storage-pool volume unavailable. A pool query that fails counts as "not in a pool", so
// the volume is then left as it is. Message 8475 appears only when both the id lookup and the
// marking succeeded.
void FailedDismountAftermath(const std::string& volume) {
  const char* name = volume.c_str();
  int inPool = 0, inHistory = 0;
  if (pvr::Library().stgVolumeExists(name, &inPool) != 0) {
    OUT_DIAG("Could not determine if volume %s is defined to a storage pool.~", name);
    inPool = 0;
  }
  if (pvr::Library().volumeHistoryExists(name, &inHistory) != 0)
    OUT_DIAG("Could not determine if volume %s is defined in volume history file.~", name);
  if (inPool != 0) {
    int32_t volId = 0;
    if (pvr::Library().volumeId(name, &volId) == 0 && PvrRoadMakeVolUnavailable(volId) == 0) outMsgf(8475, name);
  }
}

// Whether the mount point's source reaches the drive of `other`, asked of
// the library layer with the PVRV mutex released (the caller's latches
// keep both mount points).
bool Reaches(const pvrMountDesc* source, const pvrMountDesc* other) {
  // Without a drive there is no path to ask about, so the mount point counts as reachable.
  if (other->drive == nullptr) return true;
  pkReleaseMutex(&V());
  int yes = pvr::Library().mountPointCounts(other, source->srcName, source->srcType);
  pkAcquireMutex(&V());
  return yes != 0;
}

// The three fields together identify a source; when they agree, PvrFindIdleMp takes the idle mount
// over without moving the drive's path.
bool SameSource(const pvrMountDesc* a, const pvrMountDesc* b) {
  return std::strcmp(a->srcName, b->srcName) == 0 && a->srcType == b->srcType && a->remoteType == b->remoteType;
}

// The idle volume's drive passes to the requester's source (its path marked,
// the old source's mark cleared), asked with the PVRV mutex released.
bool TakeOverDrive(const pvrMountDesc* mp, const pvrMountDesc* idle) {
  // A library layer that offers no such call has nothing to pass on, which counts as success.
  const auto take = pvr::Library().takeOverDrive;
  if (take == nullptr) return true;
  pkReleaseMutex(&V());
  int yes = take(mp, idle);
  pkAcquireMutex(&V());
  return yes != 0;
}

// Tells whether checkDrives can be asked how many drives are usable. A class without a library
// (type -1) is false as well.
bool KeepsDriveList(int libType) {
  return libType >= 0 && libType != MMS_LIBTYPE_EXTERNAL && libType != MMS_LIBTYPE_RSM &&
         libType != MMS_LIBTYPE_SHARED;
}

// ---------------------------------------------------------------------------
// Victims for a new mount
// ---------------------------------------------------------------------------

pvrMountDesc* FindDismounting(pvrClassDesc* cls, pvrMountDesc* mp, bool drives) {
  // Finds a dismount already under way whose end would make room. One that has waiters is skipped,
  // so that the room from one dismount is not counted on by two requesters. Reaches comes last
  // because it gives up the mutex for its question.
  for (int i = 0; i < cls->mpTableSize; ++i) {
    pvrMountDesc* m = cls->mpTable[i];
    if (m == nullptr || m == mp || m->syncDismount != 0 || m->waiters > 0) continue;
    if (m->status != MP_DISMOUNTING && m->status != MP_IDLE_DISMOUNT_FAILED) continue;
    if (drives && !Reaches(mp, m)) continue;
    return m;
  }
  return nullptr;
}

// The ring after this class first, this class last.
std::vector<pvrClassDesc*> RingOrder(pvrClassDesc* cls) {
  // compatNext must form a closed ring through `cls`, or the loop would not end. With A, B and C
  // linked in a circle, A gets B, C, A; a class linked to itself gets just itself.
  std::vector<pvrClassDesc*> order;
  for (pvrClassDesc* c = cls->compatNext; c != cls; c = c->compatNext) order.push_back(c);
  order.push_back(cls);
  return order;
}

// The least recently used idle mount point of each kind: `remove` for reuse 1, `keep` for the
// rest. StealPhase takes `keep` only when there is no `remove`, even if `keep` has been idle
// longer.
struct Victims {
  pvrMountDesc* remove = nullptr;
  pvrMountDesc* keep = nullptr;
};

// Adds one class's idle mount points to `v`, so calls for several classes in turn yield the oldest
// of all of them. With last uses at 10:05 and 10:02 the second replaces the first; on equal times
// the one seen first stays.
void ConsiderIdle(pvrClassDesc* cls, pvrMountDesc* mp, bool drives, bool ring, Victims* v) {
  for (int i = 0; i < cls->mpTableSize; ++i) {
    pvrMountDesc* m = cls->mpTable[i];
    if (m == nullptr || m == mp || m->status != MP_IDLE) continue;
    if (drives && !Reaches(mp, m)) continue;
    pvrMountDesc*& slot = m->reuse == 1 ? v->remove : v->keep;
    if (slot == nullptr || pkCmpTime(&m->lastUsed, &slot->lastUsed) < 0) {
      slot = m;
      if (ring) {
        TRACE(TR_PVRMP, m->reuse == 1 ? "Found remove candidate - mount point %d in device class %d.\n"
                                      : "Found keep candidate - mount point %d in device class %d.\n",
              m->mpId, cls->classId);
      } else {
        TRACE(TR_PVRMP, m->reuse == 1 ? "Found remove candidate - mount point %d.\n"
                                      : "Found keep candidate - mount point %d.\n",
              m->mpId);
      }
    }
  }
}

// The victim's dismount has ended: destroyed when no waiter is left; true
// when it succeeded.
bool Settle(pvrMountDesc* victim) {
  --victim->waiters;
  // Read before DestroyMp, after which the victim must not be touched.
  bool ok = victim->dismountRc == 0;
  if (victim->waiters <= 0) pvr::DestroyMp(victim);
  return ok;
}

// One phase of PvrStealIdleMp (class alone, or the whole ring): 0 room was
// made or was there, 1 no candidate, else the result.
int StealPhase(pvrMountDesc* mp, pvrClassDesc* cls, bool ring, const PvrRemoteSource* rs, bool* madeRoom) {
  // Counts the busy mount points against the limit and, when over it, first waits for a dismount
  // already running, then starts one of an idle victim. It is entered and left with the PVRV mutex
  // and the ring's latches held, on the error returns too. `madeRoom` is set only when a dismount
  // succeeded, which tells that case from a 0 for room already there.
  const int mountLimit = cls->mountLimit;
  char library[sizeof cls->library];
  // Taken while the mutex is held, since the library calls below run without it.
  std::memcpy(library, cls->library, sizeof library);
  const int devType = cls->devType;
  // Goes round again after a failed dismount, with the drives and the busy count asked anew, as
  // both may have changed during the wait.
  for (;;) {
    pkReleaseMutex(&V());
    // Stays at this value for a library without a drive list, so the test for no usable drives
    // below concerns only libraries whose drives were checked.
    int usable = PVR_MOUNTLIMIT_DRIVES, polled = 0;
    int limit = mountLimit;
    const int libType = pvr::ClassLibraryType(library);
    const bool drives = KeepsDriveList(libType);
    if (drives) {
      int rc = pvr::Library().checkDrives(library, devType, &usable, &polled, rs);
      pvr::Library().releaseDriveList(library);
      if (rc != 0) {
        pkAcquireMutex(&V());
        return rc;
      }
      // The smaller of the two rules: a mount limit of 4 with 2 usable drives gives 2. A class
      // limited by its drives takes the number of usable ones.
      limit = mountLimit == PVR_MOUNTLIMIT_DRIVES ? usable : std::min(mountLimit, usable);
    }
    if (usable == 0) {
      TRACE(TR_PVRMP, "No drives on-line...Will not find any idle volumes.\n");
      pkAcquireMutex(&V());
      return PVR_MP_NO_DRIVE_FREED;
    }
    pkAcquireMutex(&V());
    const int busy = pvr::BusyCount(cls, ring, false, mp->srcName, mp->srcType);
    TRACE(TR_PVRMP, "Count for device class %s is %d.\n", cls->name, busy);
    // Reaching the limit is still allowed: with a limit of 2, a count of 2 returns here and a
    // count of 3 looks for a victim. The class is held to its mount limit, the ring to the usable
    // drives alone.
    if (busy <= (ring ? usable : limit)) return 0;
    TRACE(TR_PVRMP, "Mount limit (%d) exceeded; searching for dismounting mount point.\n", ring ? usable : limit);
    pvrMountDesc* dismounting = nullptr;
    if (ring) {
      for (pvrClassDesc* c : RingOrder(cls))
        if ((dismounting = FindDismounting(c, mp, drives)) != nullptr) break;
    } else {
      dismounting = FindDismounting(cls, mp, drives);
    }
    if (dismounting != nullptr) {
      // Counted before the wait, so that the dismounting thread wakes this one and leaves the
      // mount point for Settle to destroy.
      ++dismounting->waiters;
      // `ring` is true in both phases, because PvrStealIdleMp took the latches of the whole ring
      // before the first.
      WaitForDismount(dismounting, cls, true);
      if (Settle(dismounting)) {
        TRACE(TR_PVRMP, "All dismounts completed without errors.\n");
        *madeRoom = true;
        return 0;
      }
      continue;
    }
    TRACE(TR_PVRMP, "Unable to find dismounting candidate.\n");
    Victims v;
    if (ring) {
      TRACE(TR_PVRMP, "Mount limit (%d) exceeded; searching for compatible idle victim.\n", usable);
      for (pvrClassDesc* c : RingOrder(cls)) ConsiderIdle(c, mp, drives, true, &v);
    } else {
      TRACE(TR_PVRMP, "Mount limit (%d) exceeded; searching for idle victim.\n", limit);
      ConsiderIdle(cls, mp, drives, false, &v);
    }
    pvrMountDesc* victim = v.remove != nullptr ? v.remove : v.keep;
    if (victim == nullptr) {
      TRACE(TR_PVRMP, "Unable to find idle candidates.\n");
      // No candidate: PvrStealIdleMp turns this 1 into PVR_MP_NO_DRIVE_FREED.
      return 1;
    }
    TRACE(TR_PVRMP, "Idle victim \"%s\" found: mp=%d, reuse=%d, mode=%d.\n", victim->volName, victim->mpId,
          victim->reuse, victim->mountMode);
    // Has to precede the dismount: with no waiter PerformDismountNow would destroy the victim, and
    // the wait below would read a mount point that is gone.
    ++victim->waiters;
    // The background dismount takes the victim's class latch itself: the
    // ring's latches are given up while it runs.
    PerformAsyncDismount(victim);
    // If no thread could be started, the dismount has already run here; when that settled it,
    // dismountPending is 0 and this returns at once.
    WaitForDismount(victim, cls, true);
    if (Settle(victim)) {
      *madeRoom = true;
      return 0;
    }
  }
}

// ---------------------------------------------------------------------------
// The idle-dismount thread
// ---------------------------------------------------------------------------

struct IdleThreadState {
  // Shared by the starter, the stopper and the thread, and read and changed under the PVRV mutex.
  // `running` is set only once the thread was started.
  int thread = 0;
  bool running = false;
  bool stop = false;
};
IdleThreadState gIdle;

// One pass over the classes (PVRV mutex held): the wait in ms before the
// next pass.
int IdlePass() {
  PVRV* v = pvrVars();
  // At most a minute, in ms; a volume due sooner shortens it.
  int64_t wakeup = 60000;
  int found = 0;
  PkTime now{};
  pkGetTime(&now);
  for (pvrClassDesc* cls = v->classList; cls != nullptr; cls = cls->next) {
    pvr::LatchExclusive(cls);
    for (int i = 0; i < cls->mpTableSize; ++i) {
      pvrMountDesc* mp = cls->mpTable[i];
      if (mp == nullptr) continue;
      // A retry of a failed dismount, without regard to retention. Counting it as found keeps the
      // thread on timed waits instead of sleeping until a signal.
      if (mp->status == MP_IDLE_DISMOUNT_FAILED) {
        found = 1;
        PerformAsyncDismount(mp);
        continue;
      }
      if (mp->status != MP_IDLE) continue;
      found = 1;
      const int64_t idle = pkSubTime(&now, &mp->lastUsed);
      // Minutes to seconds: a class retention of 60 gives 3600. A mount point held for a client
      // uses the client's retention instead of the class's.
      int64_t retention = 60LL * (mp->forClient != 0 ? mp->clientRetention : cls->mountRetention);
      if (LibTypeOf(mp) == MMS_LIBTYPE_SHARED) {
        // Keeps PerformAsyncDismount from calling the library layer's changeMpStatus, and makes
        // DismountThread take the volume off the in-use list when it is done.
        mp->sharedLibDrive = 1;
        // The server's retention can only shorten the stay: 3600 seconds for the class and 60 for
        // the server give 60, which message 8325 reports as 1 minute.
        retention = std::min<int64_t>(retention, ServerMountRetention());
      }
      // `idle` is in ms and the retention in seconds. A mount point marked for dismount goes
      // whatever its age, and then without message 8325, which speaks of the retention.
      if (idle / 1000 >= retention || mp->dismount != 0) {
        TRACE(TR_PVRMP, "Idle dismount of %s, class=%d.\n", mp->volName, cls->classId);
        if (mp->dismount == 0) outMsgf(8325, mp->volName, static_cast<int>(retention / 60));
        PerformAsyncDismount(mp);
      } else {
        // The time this volume has left: with a retention of 3600 seconds and 3,590,000 ms idle it
        // is 10,000 ms, and the next pass comes then rather than after a minute.
        wakeup = std::min(wakeup, retention * 1000 - idle);
      }
    }
    pvr::Unlatch(cls);
  }
  // With 0 here PvrIdleThread stops polling and sleeps until idleCond is signalled.
  v->anyIdleMps = found;
  TRACE(TR_PVRMP, "PvrIdleThread: wakeup in %d seconds.\n", static_cast<int>(wakeup / 1000));
  return static_cast<int>(wakeup < 1 ? 1 : wakeup);
}

}  // namespace

// ---------------------------------------------------------------------------
// Close
// ---------------------------------------------------------------------------

void PvrRecycleMp(pvrMountDesc* mp, int reuse) {
  // The volume moves to a mount point of its own, which then stays idle or is dismounted in the
  // background, so the caller's is free again without waiting for the drive. When no idle mount
  // point may or can be made, the dismount runs here on the caller's. PerformDismount gives up the
  // mutex and the class latch meanwhile, so the caller must hold both and not rely on what it read
  // before.
  pvrClassDesc* cls = mp->devClass;
  mp->reuse = reuse;
  TRACE(TR_PVRMP, "Recycling mount point %d, reuse=%d, devClass=%d\n", mp->mpId, reuse, cls->classId);
  int rc = 0;
  bool dismounted = false;
  pvrMountDesc* idle = nullptr;
  // A volume read for bitfiles stays for its reader's next objects also on
  // a device type that keeps no idle volumes otherwise, until the reader
  // ends (pvrDismountKeptInput) or the idle rules take it.
  const bool keptForReader = mp->inputKeeper != nullptr &&
                             (mp->useFlag == MPUSE_BITFILE || mp->useFlag == MPUSE_BITFILE_NBH);
  if ((PvrSupportsIdleMPs(cls->devType) == 0 && !keptForReader) ||
      pvr::CreateMp(cls, &idle, MP_IDLE, 0, 1) != 0) {
    // Makes PerformDismount use up the retries and FindDismounting pass this mount point by; it
    // goes back to the caller and cannot wait for the idle thread.
    mp->syncDismount = 1;
    rc = PerformDismount(mp);
    dismounted = true;
  } else {
    CopyMpDesc(idle, mp);
    CopyRemoteInfo(idle, mp);
    // Carried over only where the keeper is the reason for staying mounted; pvrDismountKeptInput
    // likewise looks only at classes that keep no idle volumes otherwise.
    if (PvrSupportsIdleMPs(cls->devType) == 0) idle->inputKeeper = mp->inputKeeper;
    TRACE(TR_PVRMP, "Copying mp=%d (class=%d) to mp=%d.\n", mp->mpId, cls->classId, idle->mpId);
    pkGetTime(&idle->lastUsed);
    const int libType = LibTypeOf(idle);
    if (DismountAtOnce(idle, cls)) {
      TRACE(TR_PVRMP, "Dismount volume immediately: dismount=%d, useFlag=%d, mountMode=%d\n", idle->dismount,
            idle->useFlag, idle->mountMode);
      mp->dismount = 0;
      // 0 here says that the background dismount began, not that it succeeded.
      rc = PerformAsyncDismount(idle);
      dismounted = true;
    } else if (cls->devType != DEVTYPE_SERVER && libType == MMS_LIBTYPE_SHARED && SharedLibIdle() == 0 &&
               ServerMountRetention() == 0) {
      // The drive goes back to the library manager at once.
      pvr::DestroyMp(idle);
      mp->sharedLibDrive = 1;
      mp->syncDismount = 1;
      rc = PerformDismount(mp);
      dismounted = true;
    } else {
      // Wakes the idle thread, so that its next wait takes the retention of this volume into
      // account.
      pkSignalCondition(&pvrVars()->idleCond);
    }
  }
  if (dismounted && rc != 0)
    TRACE(TR_PVRMP, "While dismount for volume volume \"%s\" failed, still resetting mount point info.\n",
          mp->volName);
  // Done after a failed dismount as well: the caller keeps its reservation and must not find the
  // old volume in it.
  ResetMp(mp);
}

// Like PvrRecycleMp, but the volume is dismounted whatever the retention, use or device type says.
// The idle mount point merely carries it through the background dismount; if none can be created,
// the dismount runs synchronously on the caller's.
void PvrCloseMp(pvrMountDesc* mp) {
  pvrClassDesc* cls = mp->devClass;
  TRACE(TR_PVRMP, "Closing volume \"%s\".\n", mp->volName);
  pvrMountDesc* idle = nullptr;
  int rc = 0;
  if (pvr::CreateMp(cls, &idle, MP_IDLE, 0, 1) == 0) {
    CopyMpDesc(idle, mp);
    CopyRemoteInfo(idle, mp);
    pkGetTime(&idle->lastUsed);
    rc = PerformAsyncDismount(idle);
  } else {
    mp->syncDismount = 1;
    rc = PerformDismount(mp);
  }
  if (rc != 0)
    TRACE(TR_PVRMP, "While dismount for volume volume \"%s\" failed, still resetting mount point info.\n",
          mp->volName);
  ResetMp(mp);
}

namespace pvr {
// With neither a volume nor an agent there is nothing to dismount or keep, so only the status goes
// back to Reserved.
void RecycleVolume(pvrMountDesc* mp, int reuse) {
  if (mp == nullptr) return;
  if (mp->volume == nullptr && mp->agent == nullptr) {
    PvrChangeMpStatus(mp, MP_RESERVED);
    return;
  }
  PvrRecycleMp(mp, reuse);
}
}  // namespace pvr

// ---------------------------------------------------------------------------
// Take-over and room for a new mount
// ---------------------------------------------------------------------------

int PvrFindIdleMp(pvrClassDesc* cls, const char* volName, int nameLen, int mountMode, pvrMountDesc* mp) {
  // Returns 0 in three cases: the volume is not mounted in the class, its dismount has just ended,
  // or the idle mount was taken over. Only in the last does this function set `mp` to MP_OPEN, so
  // a caller has to look there to know whether it must still mount.
  const int libType = pvr::ClassLibraryType(cls->library);
  const bool drives = KeepsDriveList(libType);
  Lock(cls);
  TRACE(TR_PVRMP, "Looking for idle volume \"%.*s\" in device class %s.\n", nameLen, volName, cls->name);
  pvrMountDesc* idle = PvrFindVolumeMp(cls, volName, nameLen);
  if (idle == nullptr || idle == mp) {
    Unlock(cls);
    return 0;
  }
  // A volume that is open or being opened belongs to someone else and cannot be taken over.
  if (idle->status == MP_OPEN || idle->status == MP_OPENING) {
    TRACE(TR_PVRMP, "Attempt to recover volume handle for open volume \"%s\".\n", idle->volName);
    OUT_DIAG("Attempt to recover volume handle for open volume \"%s\".~", idle->volName);
    Unlock(cls);
    return PVR_VOL_INTERNAL;
  }
  if (idle->status == MP_DISMOUNTING || idle->status == MP_IDLE_DISMOUNT_FAILED) {
    TRACE(TR_PVRMP, "Waiting for dismount to complete on mount point %d.\n", idle->mpId);
    // Keeps the mount point alive over the wait. With several waiters, the one that brings the
    // count to 0 destroys it.
    ++idle->waiters;
    WaitForDismount(idle, cls, false);
    --idle->waiters;
    TRACE(TR_PVRMP, idle->dismountRc == 0 ? "Dismount completed on mount point %d.\n"
                                          : "Dismount failed on mount point %d.\n",
          idle->mpId);
    if (idle->waiters <= 0) pvr::DestroyMp(idle);
    Unlock(cls);
    return 0;
  }
  // Idle.
  bool reachable = true;
  // Without a drive list or a drive there is no path to check. A requester from another source
  // needs the path handed over too, and a refusal counts as unreachable.
  if (drives && idle->drive != nullptr) {
    reachable = Reaches(mp, idle);
    if (reachable && !SameSource(mp, idle)) reachable = TakeOverDrive(mp, idle);
  }
  // A read-only mount (0) cannot serve a request to write (1), while a read/write mount also
  // serves a reader.
  if ((idle->mountMode == 0 && mountMode == 1) || !reachable) {
    if (!reachable)
      TRACE(TR_PVRMP, "Volume \"%s\" found idle, but source %s cannot access drive; dismounting synchronously.\n",
            idle->volName, mp->srcName);
    else
      TRACE(TR_PVRMP, "Volume \"%s\" found idle, but wrong mode; dismounting synchronously.\n", idle->volName);
    // Stops PerformDismountNow from destroying the mount point, which is still needed for the wait
    // and the count after it.
    ++idle->waiters;
    int rc = PerformDismountNow(idle);
    WaitForDismount(idle, cls, false);
    --idle->waiters;
    if (idle->waiters <= 0) pvr::DestroyMp(idle);
    Unlock(cls);
    // Only after Unlock, as it calls other layers that must not be entered with the device layer's
    // locks held.
    pvr::RunPendingDismountWork();
    return rc;
  }
  TRACE(TR_PVRMP, "Volume %s found idle; copying mount point %d (class %s) to mount point %d.\n", idle->volName,
        idle->mpId, cls->name, mp->mpId);
  // The requester's own source and remote session stay, since CopyMpDesc leaves them out; the
  // reach and take-over checks above were made for that source.
  CopyMpDesc(mp, idle);
  PvrChangeMpStatus(mp, MP_OPEN);
  // The agent and the volume now belong to `mp`; both pointers are cleared first so that
  // destroying the idle mount point cannot take them along.
  idle->agent = nullptr;
  idle->volume = nullptr;
  pvr::DestroyMp(idle);
  Unlock(cls);
  return 0;
}

// Makes room for the mount that `mp` is about to do: 0 with the status at MP_OPENING, or an error
// with the status as it was. The latches of the whole ring are taken at the start because victims
// may come from any class in it.
int PvrStealIdleMp(pvrMountDesc* mp) {
  pvrClassDesc* cls = mp->devClass;
  pkAcquireMutex(&V());
  PvrGetDevClassLatches(cls, 0, 1, __FILE__, __LINE__);
  TRACE(TR_PVRMP, "Looking for idle volumes in device class %s.\n", cls->name);
  const int saved = mp->status;
  PvrChangeMpStatus(mp, MP_WAITING_FOR_DISMOUNT);
  PvrRemoteSource source{};
  const PvrRemoteSource* rs = nullptr;
  // A type 2 source bearing the local server's name passes no remote source, so the drives are
  // checked from this server's own view.
  if (mp->srcType == 2 && std::strcmp(mp->srcName, kLocalServer) != 0) {
    std::snprintf(source.sourceName, sizeof source.sourceName, "%s", mp->srcName);
    source.kind = 0;
    rs = &source;
  } else if (mp->srcType == 3) {
    std::snprintf(source.sourceName, sizeof source.sourceName, "%s", mp->srcName);
    source.kind = mp->remoteDesc != nullptr ? mp->remoteType : 3;
    rs = &source;
  }
  bool madeRoom = false;
  int rc = StealPhase(mp, cls, false, rs, &madeRoom);
  // The ring is tried only when the class was within its limit without a dismount: the classes
  // sharing the drives may together still hold too many. A dismount in the first phase has already
  // made the room, and an error there ends the search.
  if (rc == 0 && !madeRoom) rc = StealPhase(mp, cls, true, rs, &madeRoom);
  if (rc == 1) rc = PVR_MP_NO_DRIVE_FREED;
  PvrChangeMpStatus(mp, rc == 0 ? MP_OPENING : saved);
  PvrReleaseDevClassLatches(cls, 0, __FILE__, __LINE__);
  pkReleaseMutex(&V());
  pvr::RunPendingDismountWork();
  return rc;
}

// ---------------------------------------------------------------------------
// Dismounting
// ---------------------------------------------------------------------------

int PerformDismount(pvrMountDesc* mp) {
  // Needs the PVRV mutex and the class latch, gives both up while the device works and returns
  // with both held. It wakes nobody and destroys nothing; PerformDismountNow and the closing
  // functions see to that.
  pvrClassDesc* cls = mp->devClass;
  TRACE(TR_PVRMP, "Dismounting volume \"%s\".\n", mp->volName);
  if (mp->syncDismount != 0) mp->dismountRetries = kMaxDismountRetries;
  PvrChangeMpStatus(mp, MP_DISMOUNTING);
  Unlock(cls);
  // Without an agent nothing is open on the device, and the dismount counts as done.
  int rc = mp->agent != nullptr ? pvrDismount(cls->classId, mp) : 0;
  Lock(cls);
  if (rc != 0) {
    // dismountPending stays set, so waiters go on waiting until a retry succeeds or the failure is
    // made final.
    PvrChangeMpStatus(mp, MP_IDLE_DISMOUNT_FAILED);
  } else {
    mp->dismountPending = 0;
    PvrChangeMpStatus(mp, MP_DISMOUNTED);
  }
  mp->dismountRc = rc;
  return rc;
}

// Settles the result of PerformDismount. On success or final failure the mount point is destroyed,
// or left to its waiters; a failure that may be retried is handed to the idle thread. Callers
// without a waiter count of their own must not touch `mp` afterwards.
int PerformDismountNow(pvrMountDesc* mp) {
  pvrClassDesc* cls = mp->devClass;
  const int libType = LibTypeOf(mp);
  // Read before PerformDismount, which gives up the locks and lets the device layer work on the
  // mount point.
  const bool hasDrive = mp->drive != nullptr || libType >= 0;
  int rc = PerformDismount(mp);
  TRACE(TR_PVRMP, "Dismount completed with rc = %d.\n", rc);
  mp->dismountRc = rc;
  if (rc == 0) {
    // Whoever is last destroys it: this thread if nobody waits, otherwise the last waiter after
    // the broadcast.
    if (mp->waiters <= 0) {
      pvr::DestroyMp(mp);
      gPending.notify = true;
    } else {
      TRACE(TR_PVRMP, "%d waiting for notification.\n", mp->waiters);
      TRACE(TR_PVRMP, "Broadcasting condition on mp %d (devClass=%d).\n", mp->mpId, cls->classId);
      mp->dismountPending = 0;
      pkBroadcastCondition(&mp->dismountDone);
    }
    return 0;
  }
  const bool retriable = hasDrive && (libType == MMS_LIBTYPE_SCSI || libType == MMS_LIBTYPE_661X ||
                                      libType == MMS_LIBTYPE_ACSLS || libType == MMS_LIBTYPE_SHARED ||
                                      libType == MMS_LIBTYPE_LEGACY);
  // The status is still MP_IDLE_DISMOUNT_FAILED, which IdlePass looks for, and the signal brings
  // the next pass forward. Waiters are not woken, as the outcome is still open.
  if (retriable && mp->dismountRetries < kMaxDismountRetries) {
    ++mp->dismountRetries;
    TRACE(TR_PVRMP, "Dismount failed for volume %s, retry dismount count is %d.\n", mp->volName,
          mp->dismountRetries);
    mp->dismount = 1;
    pvrVars()->anyIdleMps = 1;
    pkSignalCondition(&pvrVars()->idleCond);
    return rc;
  }
  if (retriable)
    TRACE(TR_PVRMP, "Retries exhausted for dismount failure of volume %s. Cleaning up the mount point.\n",
          mp->volName);
  else
    TRACE(TR_PVRMP, "Dismount failed for volume %s. Will not retry. Cleaning up the mount point.\n", mp->volName);
  if (mp->agent != nullptr) {
    PvrDestroyAgent(mp->agent);
    mp->agent = nullptr;
  }
  // The name is needed for the aftermath, and the mount point may be destroyed before it is
  // recorded.
  char name[sizeof mp->volName];
  std::memcpy(name, mp->volName, sizeof name);
  if (mp->waiters <= 0) {
    pvr::DestroyMp(mp);
  } else {
    mp->dismountPending = 0;
    // The status reads Dismounted although the dismount failed, which ends the wait; waiters learn
    // of the failure from dismountRc.
    PvrChangeMpStatus(mp, MP_DISMOUNTED);
    pkBroadcastCondition(&mp->dismountDone);
  }
  gPending.failed.emplace_back(name);
  return rc;
}

// Returns 0 once the thread is started; the result arrives later in dismountRc, with dismountDone
// for those who wait. The mutex may be given up on the way, and without a thread the whole
// dismount runs here, so callers must not count on `mp` afterwards unless they are counted in
// waiters.
int PerformAsyncDismount(pvrMountDesc* mp) {
  pvrClassDesc* cls = mp->devClass;
  TRACE(TR_PVRMP, "Starting a background thread to dismount volume \"%s\".\n", mp->volName);
  // Set before the thread exists, so that from now on PvrFindIdleMp and ConsiderIdle no longer
  // take the volume for an idle one.
  PvrChangeMpStatus(mp, MP_DISMOUNTING);
  if (cls->devType != DEVTYPE_SERVER && LibTypeOf(mp) == MMS_LIBTYPE_SHARED && mp->sharedLibDrive == 0) {
    pkReleaseMutex(&V());
    pvr::Library().changeMpStatus(7, mp);
    pkAcquireMutex(&V());
  }
  int thread = 0;
  if (pkBeginNamedThread(DismountThread, mp, nullptr, &thread, "DismountThread") != 0) {
    TRACE(TR_PVRMP, "Unable to start background dismount for volume \"%s\" - trying synchronous dismount.\n",
          mp->volName);
    return PerformDismountNow(mp);
  }
  // Nobody joins this thread; its end is made known through the mount point's condition.
  pkDetachThread(thread);
  return 0;
}

int DismountThread(void* argument) {
  auto* mp = static_cast<pvrMountDesc*>(argument);
  pvrClassDesc* cls = mp->devClass;
  // Blocks until the starter has given up the mutex and the latch, so the dismount cannot overtake
  // the code that asked for it.
  Lock(cls);
  TRACE(TR_PVRMP, "Background dismount of volume \"%s\" started.\n", mp->volName);
  const int libType = LibTypeOf(mp);
  // Copied now, because the mount point may be gone after the dismount; left empty, it means that
  // there is nothing to remove from the list.
  char noted[sizeof mp->volName] = "";
  // A volume the storage agent kept for a reader leaves the shared in-use
  // list with its dismount however it is dismounted (the server role kept
  // no row for it).
  if ((libType == MMS_LIBTYPE_SHARED && mp->sharedLibDrive == 1) || libType == MMS_LIBTYPE_EXTERNAL ||
      (mp->inputKeeper != nullptr && pkIsServerRole() == 0))
    std::memcpy(noted, mp->volName, sizeof noted);
  int rc = PerformDismountNow(mp);
  Unlock(cls);
  pvr::RunPendingDismountWork();
  if (noted[0] != '\0') PvrRoadRemoveVol(noted);
  return rc;
}

// ---------------------------------------------------------------------------
// Volumes kept for a reader
// ---------------------------------------------------------------------------

void pvrDismountKeptInput(void* keeper, void (*dismounted)(const char* volName)) {
  PVRV* v = pvrVars();
  if (v == nullptr || keeper == nullptr) return;
  for (;;) {
    // One kept volume at a time: the dismount gives the locks up, and the
    // tables are looked at anew after it.
    char name[sizeof(pvrMountDesc::volName)] = "";
    int rc = -1;
    {
      pvr::VarsLock lock;
      for (pvrClassDesc* cls = v->classList; cls != nullptr && name[0] == '\0'; cls = cls->next) {
        // Classes that keep idle volumes in any case leave them to the usual retention.
        if (PvrSupportsIdleMPs(cls->devType) != 0) continue;
        pvr::LatchExclusive(cls);
        for (int i = 0; i < cls->mpTableSize; ++i) {
          pvrMountDesc* mp = cls->mpTable[i];
          if (mp == nullptr || mp->status != MP_IDLE || mp->inputKeeper != keeper) continue;
          TRACE(TR_PVRMP, "Dismounting volume \"%s\" kept for its reader.\n", mp->volName);
          std::memcpy(name, mp->volName, sizeof name);
          if (LibTypeOf(mp) == MMS_LIBTYPE_SHARED) mp->sharedLibDrive = 1;
          // PerformDismount then treats the retries as used up, so a failure is final and the
          // mount point is cleaned up.
          mp->syncDismount = 1;
          rc = PerformDismountNow(mp);
          // PerformDismountNow gave up the locks and may have destroyed `mp`, so neither the index
          // nor the table can be relied on; the outer loop starts afresh.
          break;
        }
        pvr::Unlatch(cls);
      }
    }
    pvr::RunPendingDismountWork();
    // An empty name means that a whole search found nothing more for this keeper, which is the
    // normal end.
    if (name[0] == '\0') return;
    // A dismount that failed is left to the idle thread's retries.
    if (rc != 0) return;
    // Called without device-layer locks, and only for volumes whose dismount succeeded.
    if (dismounted != nullptr) dismounted(name);
  }
}

// ---------------------------------------------------------------------------
// Dismounts on request
// ---------------------------------------------------------------------------

namespace {
// The mount point holding the volume in the class, with the class's own
// resolution of the name.
pvrMountDesc* FindResolved(pvrClassDesc* cls, const char* volName, char* resolved) {
  const PvrCallVectorGen* row = cls->devType >= 0 && cls->devType < DEVTYPE_END ? PvrGenRow(cls->devType) : nullptr;
  // A type without a resolver, or a name it rejects, is looked up as given. `resolved` must hold
  // PVR_FULL_NAME_SIZE bytes and is filled in either case.
  if (row == nullptr || row->ResolveVolName == nullptr ||
      row->ResolveVolName(cls, volName, resolved, PVR_FULL_NAME_SIZE) == 0)
    std::snprintf(resolved, PVR_FULL_NAME_SIZE, "%s", volName);
  return PvrFindVolumeMp(cls, resolved);
}

// The first class (in list order) whose mount point holds a volume: found
// under the PVRV mutex, held for the finder's life, with the class left
// latched exclusive; cls and mp null when no class holds the volume.
struct HeldVolume {
  // The destructor gives up only the mutex. Whoever finds a volume has to unlatch `cls` before the
  // finder goes out of scope; when nothing was found, no latch is left.
  std::vector<char> resolved = std::vector<char>(PVR_FULL_NAME_SIZE);
  pvr::VarsLock lock;
  pvrClassDesc* cls = nullptr;
  pvrMountDesc* mp = nullptr;

  HeldVolume(PVRV* v, const char* volName) {
    for (pvrClassDesc* c = v->classList; c != nullptr; c = c->next) {
      pvr::LatchExclusive(c);
      mp = FindResolved(c, volName, resolved.data());
      if (mp != nullptr) {
        cls = c;
        return;
      }
      pvr::Unlatch(c);
    }
  }
};
}  // namespace

namespace {
// 10 when no class holds the volume; 13 when it is neither idle nor waiting in a mount retry;
// otherwise the result of starting the dismount or of cancelling the retry. `resolvedOut`, if
// given, must hold PVR_FULL_NAME_SIZE bytes and is filled only when the volume was found.
int DismountVolume(const char* volName, char* resolvedOut) {
  PVRV* v = pvrVars();
  if (v == nullptr || volName == nullptr) return 10;
  HeldVolume held(v, volName);
  pvrMountDesc* mp = held.mp;
  if (mp == nullptr) return 10;
  if (resolvedOut != nullptr) std::memcpy(resolvedOut, held.resolved.data(), PVR_FULL_NAME_SIZE);
  int rc = 13;
  if (mp->status == MP_IDLE) {
    rc = PerformAsyncDismount(mp);
    pvr::Unlatch(held.cls);
  } else {
    const bool retry = mp->retry != 0;
    pvr::Unlatch(held.cls);
    if (retry) rc = PvrCancelRetry(mp);
  }
  return rc;
}

}  // namespace

// The work is split in two so that the finder in DismountVolume has released the mutex before the
// pending work runs.
int PvrDismountVolume(const char* volName, char* resolvedOut) {
  int rc = DismountVolume(volName, resolvedOut);
  pvr::RunPendingDismountWork();
  return rc;
}

// If the volume cannot be dismounted now, the request is left on its mount point. So 0 can mean
// either that a dismount has begun or that one is only noted.
int pvrForceDismount(const char* volName) {
  if (PvrDismountVolume(volName, nullptr) == 0) return 0;
  PVRV* v = pvrVars();
  if (v == nullptr || volName == nullptr) return 10;
  HeldVolume held(v, volName);
  if (held.mp == nullptr) return 10;
  // A release store, so that a thread reading the flag atomically need not hold the PVRV mutex.
  __atomic_store_n(&held.mp->forceDismount, 1, __ATOMIC_RELEASE);
  // Makes DismountAtOnce answer true when the volume is closed, so it does not stay idle.
  held.mp->dismount = 1;
  pvr::Unlatch(held.cls);
  return 0;
}

// Only marks the mount point in the drive. An idle volume goes at the idle thread's next pass, an
// open one when it is recycled. The search ends at the first match.
void PvrSetDismountMp(const char* library, const char* drive) {
  PVRV* v = pvrVars();
  if (v == nullptr || library == nullptr || drive == nullptr) return;
  TRACE(TR_PVRMP, "Searching for a volume in drive %s in library %s.\n", drive, library);
  pvr::VarsLock lock;
  for (pvrClassDesc* cls = v->classList; cls != nullptr; cls = cls->next) {
    if (std::strcmp(cls->library, library) != 0) continue;
    pvr::LatchExclusive(cls);
    bool found = false;
    for (int i = 0; i < cls->mpTableSize && !found; ++i) {
      pvrMountDesc* mp = cls->mpTable[i];
      if (mp == nullptr || mp->drive == nullptr || std::strcmp(mp->drive->name, drive) != 0) continue;
      mp->dismount = 1;
      TRACE(TR_PVRMP, "Found volume %s mounted on drive %s\n", mp->volName, drive);
      found = true;
    }
    pvr::Unlatch(cls);
    if (found) return;
  }
}

int PvrSyncDismountVolume(const char* volName) {
  PVRV* v = pvrVars();
  if (v == nullptr || volName == nullptr) return PVR_VOL_INTERNAL;
  std::vector<char> resolved(PVR_FULL_NAME_SIZE);
  pkAcquireMutex(&V());
  pvrClassDesc* cls = v->classList;
  pvrMountDesc* mp = nullptr;
  // Leaves the loop with the matching class still latched, which the code below relies on; the
  // other classes are unlatched as it goes.
  for (; cls != nullptr; cls = cls->next) {
    pvr::LatchExclusive(cls);
    mp = FindResolved(cls, volName, resolved.data());
    if (mp != nullptr) break;
    pvr::Unlatch(cls);
  }
  if (mp == nullptr) {
    pkReleaseMutex(&V());
    return PVR_VOL_INTERNAL;
  }
  // The dismount is already settled or left to a retry, so only the drive's new owner is recorded;
  // an error there is logged and the result stays 0.
  if (mp->status == MP_IDLE_DISMOUNT_FAILED || mp->status == MP_DISMOUNTED) {
    Unlock(cls);
    TRACE(TR_PVRMP, "Volume %s already being dismounted...Ignoring request.\n", volName);
    if (mp->drive != nullptr) {
      int rc = pvrlib::MmsRecordSharedDriveOwner(mp->drive);
      if (rc != 0) OUT_DIAG("Error %d recording new drive owner.~", rc);
    }
    return 0;
  }
  PvrChangeMpStatus(mp, MP_DISMOUNTING);
  Unlock(cls);
  if (mp->drive != nullptr) {
    int rc = pvrlib::MmsRecordSharedDriveOwner(mp->drive);
    if (rc != 0) {
      OUT_DIAG("Error %d recording new drive owner.~", rc);
      return PVR_VOL_INTERNAL;
    }
  }
  if (mp->volume != nullptr || mp->agent != nullptr) {
    // No idle-thread retry follows here: a failure goes straight to destroying the agent, and the
    // function still returns 0.
    mp->dismountRetries = kMaxDismountRetries;
    if (pvrDismount(cls->classId, mp) != 0) {
      TRACE(TR_PVRMP, "Dismount failed for volume %s, all hope is gone, cleaning up the mount point.\n", mp->volName);
      if (mp->agent != nullptr) PvrDestroyAgent(mp->agent);
      mp->agent = nullptr;
    }
  } else {
    // With neither a volume nor an agent there is nothing to close on the device, so the library
    // is asked directly to empty the drive.
    TRACE(TR_PVRMP, "Calling MMS to force the volume to dismount.\n");
    if (mp->drive != nullptr && pvrlib::MmsDismountVolume(mp->drive, mp->volName, nullptr) != 0)
      TRACE(TR_PVRMP, "Dismount failed for volume %s, all hope is gone, cleaning up the mount point.\n", mp->volName);
  }
  Lock(cls);
  if (mp->waiters <= 0) {
    pvr::DestroyMp(mp);
    Unlock(cls);
    // Called directly after Unlock rather than through gPending, as this function already holds no
    // lock at this point.
    PvrRoadNotifyMPAgent();
  } else {
    TRACE(TR_PVRMP, "Broadcasting condition on mp %d (devClass=%d).\n", mp->mpId, cls->classId);
    mp->dismountPending = 0;
    pkBroadcastCondition(&mp->dismountDone);
    Unlock(cls);
  }
  TRACE(TR_PVRMP, "PvrSyncDismount finished for volume \"%s\"; rc = %d.\n", volName, 0);
  return 0;
}

// ---------------------------------------------------------------------------
// The idle-dismount thread
// ---------------------------------------------------------------------------

int PvrIdleThread(void*) {
  // Holds the PVRV mutex except while waiting and while running the pending work. Because the
  // conditions are used with that same mutex, a signal sent under it cannot slip in between the
  // test of anyIdleMps and the wait.
  PVRV* v = pvrVars();
  pkAcquireMutex(&v->mutex);
  while (!gIdle.stop) {
    if (v->anyIdleMps == 0) {
      pkWaitCondition(&v->idleCond, &v->mutex);
      continue;
    }
    int wakeup = IdlePass();
    pkReleaseMutex(&v->mutex);
    pvr::RunPendingDismountWork();
    pkAcquireMutex(&v->mutex);
    // Looked at again because the mutex was free during the pending work: a stop broadcast sent
    // then had no waiter, and the thread would sleep for the whole wake-up time.
    if (gIdle.stop) break;
    // A new idle volume, a failed dismount or the end of the thread wakes it
    // before the time.
    pkTimedWaitCondition(&v->idleCond, &v->mutex, wakeup);
  }
  pkReleaseMutex(&v->mutex);
  return 0;
}

namespace pvr {

// To be called with no device-layer lock held. The swap empties the thread's list first, so work
// added while this runs is kept for the next call instead of changing the list being walked.
// Several dismounts lead to a single notification.
void RunPendingDismountWork() {
  PendingWork work;
  std::swap(work, gPending);
  for (const std::string& volume : work.failed) FailedDismountAftermath(volume);
  if (work.notify) PvrRoadNotifyMPAgent();
}

int StartIdleThread() {
  PVRV* v = pvrVars();
  if (v == nullptr) return 1;
  pvr::VarsLock lock;
  // A second start does nothing and succeeds; 1 means that there are no device-layer variables or
  // that the thread could not be started.
  if (gIdle.running) return 0;
  gIdle.stop = false;
  if (pkBeginNamedThread(PvrIdleThread, nullptr, nullptr, &gIdle.thread, "PvrIdleThread") != 0) return 1;
  gIdle.running = true;
  return 0;
}

void StopIdleThread() {
  PVRV* v = pvrVars();
  if (v == nullptr) return;
  int thread = 0;
  {
    pvr::VarsLock lock;
    if (!gIdle.running) return;
    gIdle.stop = true;
    // Cleared together with setting `stop`, so a second call returns without joining the same
    // thread again.
    gIdle.running = false;
    thread = gIdle.thread;
    pkBroadcastCondition(&v->idleCond);
  }
  // Outside the lock's scope, since the thread needs the PVRV mutex to come out of its wait and
  // end; joining with it held would hang both.
  pkJoinThread(thread);
}

}  // namespace pvr
