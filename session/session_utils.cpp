// Session utilities: ending a session with a reason, the in-transaction flag,
// the accounting mutex, MAXSESSIONS, SHOW SESSIONS and SHOW NUMSESSIONS, the
// session part of the context report, the mount points counted per node, the
// media-wait list fed by the storage-service sessions, and the session
// transaction thread.
//
// Declarations are in contract/sm.h (section "Session utilities"); locking and
// the media-wait list are described in session/README.md ("Session
// utilities").
#include <cstdio>
#include <cstring>

#include "session/sm_services_int.h"
#include "database/dbvec.h"
#include "inventory/im.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "schedule/cs.h"
#include "contract/sm.h"
#include "session/sm_int.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace {

// Bounds for smReportContext without waiting: five failed attempts, with a delay after each, make
// 2500 ms before it gives up.
constexpr int kContextTries = 5;
constexpr int kContextDelayMs = 500;
constexpr int kSchedStatusEnded = 7;
// Room for 67 characters and the terminator.
constexpr int kMountIdSize = 67 + 1;
// Longest name text that SetName keeps inside the entry itself. Longer text goes to an allocated
// copy.
constexpr int kVolumeInline = 511;
constexpr int kClassInline = 29;

// Flags of the session transaction hand-off (txnCondFlags) and its
// conditions (txnConds).
enum TxnSlot { TXN_REQUEST = 0, TXN_RESULTS = 1, TXN_DONE = 2, TXN_ENDED = 3 };

// One (node name, session) that holds mount points, in a bucket's ring.
struct SmMountCount {
  SmMountCount* next;
  SmMountCount* prev;
  char id[kMountIdSize];
  // Holds the session's sessNum.
  uint32_t seqNum;
  // At least 1 while the entry is in the table, because the decrement that would reach 0 removes
  // the entry instead.
  int32_t count;
  int32_t ending;  // the session has left its verb loop and is giving its mount points back
};

// The result can be null, so callers test it before touching the anchor.
SmAnchor* Smv() { return smGetAnchor(); }

// Compares exactly eight bytes, so the mark needs no terminator.
bool IsDescriptor(const SessionDescriptor* s) { return std::memcmp(s->eyeCatcher, "SESSDESC", 8) == 0; }

// ---------------------------------------------------------------------------
// The mount-count table (always under the session manager's mutex)
// ---------------------------------------------------------------------------

int HashName(const char* name, int length) {
  if (name == nullptr || length <= 0) return 0;
  int32_t h = length;
  for (int i = 0; i < length; i++) {
    // The left shift is done unsigned because overflowing a signed shift is not portable. The
    // right shift below stays signed, so it carries the sign bits into the mix.
    auto u = static_cast<uint32_t>(h);
    h = static_cast<int32_t>((u << 5) ^ static_cast<uint32_t>(h >> 27) ^ static_cast<unsigned char>(name[i]));
  }
  // Negating in unsigned arithmetic also works for the smallest int32_t, which becomes 2147483648.
  // Negating it as a signed value would overflow.
  uint32_t magnitude = h < 0 ? 0u - static_cast<uint32_t>(h) : static_cast<uint32_t>(h);
  return static_cast<int>(magnitude % SM_MOUNT_HASH_BUCKETS);
}

// Returns the address of the bucket's head pointer, not the head, so that insert and remove can
// replace the head through it.
SmMountCount** Bucket(SmAnchor* smv, const char* name) {
  int length = name == nullptr ? 0 : static_cast<int>(std::strlen(name));
  return reinterpret_cast<SmMountCount**>(&smv->mountCountHash[HashName(name, length)]);
}

// Walks the ring once from the head and stops on returning to it. A null `name` would reach strcmp
// once bucket 0 has an entry with the same number, so callers must pass a real string. The pointer
// returned is valid only while the mutex is held.
SmMountCount* HashFindCount(SmAnchor* smv, const char* name, uint32_t number) {
  SmMountCount* head = *Bucket(smv, name);
  if (head == nullptr) return nullptr;
  SmMountCount* entry = head;
  do {
    if (entry->seqNum == number && std::strcmp(entry->id, name) == 0) return entry;
    entry = entry->next;
  } while (entry != head);
  return nullptr;
}

void HashInsertCount(SmAnchor* smv, SmMountCount* entry) {
  // A second entry for the same name and number would split one session's count in two, and later
  // decrements would see only one of them.
  PK_ASSERT(HashFindCount(smv, entry->id, entry->seqNum) == nullptr, "SMUTILHIC");
  SmMountCount** bucket = Bucket(smv, entry->id);
  SmMountCount* head = *bucket;
  if (head == nullptr) {
    entry->next = entry;
    entry->prev = entry;
  } else {
    // Links the entry between the old tail and the old head. Moving the bucket pointer afterwards
    // makes it the new head.
    entry->next = head;
    entry->prev = head->prev;
    head->prev->next = entry;
    head->prev = entry;
  }
  *bucket = entry;
}

// Only unlinks; the caller frees the entry. The bucket is found from entry->id, so the id must be
// unchanged since the insertion.
void HashRemoveCount(SmAnchor* smv, SmMountCount* entry) {
  SmMountCount** bucket = Bucket(smv, entry->id);
  if (entry->next == entry) {
    if (*bucket == entry) *bucket = nullptr;
  } else {
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    // When the head goes, the bucket moves on to its neighbour. Otherwise it would point to an
    // entry that the caller is about to free.
    if (*bucket == entry) *bucket = entry->next;
  }
  entry->next = entry->prev = nullptr;
}

// The checks of both mount-count calls: a usable descriptor and a session
// manager with its table.
SmAnchor* MountCountTarget(SessionDescriptor* session) {
  if (session == nullptr) return nullptr;
  if (!IsDescriptor(session)) {
    OUT_DIAG("Invalid sm session descriptor detected at address %X.~",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(session)));
    return nullptr;
  }
  SmAnchor* smv = Smv();
  if (smv == nullptr || smv->mountCountHash == nullptr) return nullptr;
  return smv;
}

// ---------------------------------------------------------------------------
// SHOW SESSIONS and the context report
// ---------------------------------------------------------------------------

// A copy of descriptors taken under the mutex, formatted after its release.
struct SessionCopy {
  // Allocated with PK_ALLOC and owned by whoever receives the SessionCopy. Null when nothing was
  // selected or the allocation failed.
  SessionDescriptor* copies = nullptr;
  int count = 0;
};

// Copies the sessions that `wanted` selects (all when it is null). Called
// with the mutex held. Sets *noMemory when the copy could not be allocated.
template <typename Pred>
SessionCopy CopySessions(SmAnchor* smv, Pred wanted, bool* noMemory) {
  // Works in two passes, one to size the array and one to fill it. Both must run under the same
  // hold of the mutex, or the table could change between them. With a table of A, null, B and
  // everything wanted, the result has count 2 and the indexes 0 and 2.
  SessionCopy copy;
  *noMemory = false;
  int count = 0;
  for (int i = 0; i < smv->sessTableSize; i++) {
    SessionDescriptor* s = smv->sessTable[i];
    if (s != nullptr && wanted(s)) count++;
  }
  // No match returns a null array with *noMemory false, which lets callers tell "none found" from
  // "no memory".
  if (count == 0) return copy;
  copy.copies = static_cast<SessionDescriptor*>(PK_ALLOC(static_cast<size_t>(count) * sizeof(SessionDescriptor)));
  if (copy.copies == nullptr) {
    *noMemory = true;
    return copy;
  }
  for (int i = 0; i < smv->sessTableSize && copy.count < count; i++) {
    SessionDescriptor* s = smv->sessTable[i];
    if (s == nullptr || !wanted(s)) continue;
    // This is a bitwise copy: a pointer field in it still refers to the live session's data, and
    // mutexes or handles in it must not be used.
    std::memcpy(&copy.copies[copy.count], s, sizeof(SessionDescriptor));
    // Records the table slot, which the report prints as Index, in the copy only.
    copy.copies[copy.count].index = i;
    copy.count++;
  }
  return copy;
}

// The nine lines of one session, each after `prefix`.
void PrintSession(OutputStream* stream, const char* prefix, const SessionDescriptor* s) {
  // Any client kind other than admin or server is shown as "Node".
  outPrintf(stream, "%sSession %d:    Type=%s,   Id=%s~", prefix, static_cast<int>(s->sessNum),
            s->clientKind == SM_CLIENT_ADMIN    ? "Admin"
            : s->clientKind == SM_CLIENT_SERVER ? "Server"
                                                : "Node",
            s->nodeName);
  outPrintf(stream, "%s   Platform=%s, NodeId=%d, Owner=%s~", prefix, s->platform, static_cast<int>(s->nodeId),
            s->owner);
  outPrintf(stream, "%s   SessType=%d, Index=%d, TermReason=%d~", prefix, static_cast<int>(s->sessType),
            static_cast<int>(s->index), static_cast<int>(s->termReason));
  outPrintf(stream, "%s   RecvWaitTime=%.3f  (samples=%d)~", prefix, s->recvWait.mean,
            static_cast<int>(s->recvWait.count));
  // Byte totals are printed as their two halves, high then low. Halves of 1 and 500 show as
  // "1.500", which is not a decimal fraction.
  outPrintf(stream, "%s   Backup  Objects ( bytes )  Inserted: %d ( %d.%d )~", prefix,
            static_cast<int>(s->backupInsCount), static_cast<int>(s->backupInsBytes.hi),
            static_cast<int>(s->backupInsBytes.lo));
  outPrintf(stream, "%s   Backup  Objects ( bytes )  Restored: %d ( %d.%d )~", prefix,
            static_cast<int>(s->backupRestCount), static_cast<int>(s->backupRestBytes.hi),
            static_cast<int>(s->backupRestBytes.lo));
  outPrintf(stream, "%s   Archive Objects ( bytes )  Inserted: %d ( %d.%d )~", prefix,
            static_cast<int>(s->archiveInsCount), static_cast<int>(s->archiveInsBytes.hi),
            static_cast<int>(s->archiveInsBytes.lo));
  outPrintf(stream, "%s   Archive Objects ( bytes ) Retrieved: %d ( %d.%d )~", prefix,
            static_cast<int>(s->archiveRetrCount), static_cast<int>(s->archiveRetrBytes.hi),
            static_cast<int>(s->archiveRetrBytes.lo));
  outPrintf(stream, "%s   Last Verb ( %s ), Last Verb State ( %s ) ~~", prefix, SmVerbType(s->lastVerb),
            SmVerbState(s->lastVerbDirection));
}

// ---------------------------------------------------------------------------
// The media-wait list (under the session's media mutex)
// ---------------------------------------------------------------------------

// Diagnostics found while the media mutex is held, issued after its release.
struct MediaReport {
  // A format string with a single %ld, or null when there is nothing to report. SmMediaEvent
  // passes `value` for it, widened to long.
  const char* text = nullptr;
  int value = 0;
  // Set by NewEntry, because the message for it must also wait until the mutex is free.
  bool noMemory = false;
};

// A name pointer refers either to the entry's own buffer or to an allocated copy, and comparing
// the two decides whether to free. Afterwards the name is the empty inline buffer, so a second
// call does no harm.
void FreeName(char** name, char* inlineBuffer) {
  if (*name != nullptr && *name != inlineBuffer) PK_FREE(*name);
  *name = inlineBuffer;
  inlineBuffer[0] = '\0';
}

// Keeps `text` (at most `limit` bytes read) in the inline buffer of `limit` + 1
// bytes when it fits, else in an allocated copy; without memory the inline
// buffer keeps the first `inlineMax` characters.
void SetName(char** name, char* inlineBuffer, int inlineMax, const char* text, size_t limit) {
  // The length is bounded because the record field may fill its array without a terminator. With
  // an inline limit of 29, a class name of 29 characters stays inline and one of 30 gets an
  // allocated copy of 31 bytes.
  size_t length = strnlen(text, limit);
  // The earlier value is released first, so `text` must not point into the name being replaced.
  FreeName(name, inlineBuffer);
  if (length > static_cast<size_t>(inlineMax)) {
    auto* copy = static_cast<char*>(PK_ALLOC(length + 1));
    if (copy != nullptr) {
      std::memcpy(copy, text, length);
      copy[length] = '\0';
      *name = copy;
      return;
    }
    length = static_cast<size_t>(inlineMax);
  }
  std::memcpy(inlineBuffer, text, length);
  inlineBuffer[length] = '\0';
}

// The entry must already be off the session's list, since nothing is unlinked here. The names go
// first because they may own separate allocations.
void FreeEntry(SmMediaWaitInfo* entry) {
  FreeName(&entry->inputClass, entry->inputClassBuf);
  FreeName(&entry->outputClass, entry->outputClassBuf);
  FreeName(&entry->inputVolume, entry->inputVolumeBuf);
  FreeName(&entry->outputVolume, entry->outputVolumeBuf);
  PK_FREE(entry);
}

// Returns the first entry for the pool. The list keeps ownership of it.
SmMediaWaitInfo* FindMediaWaitInfo(SessionDescriptor* s, int32_t poolId) {
  for (SmMediaWaitInfo* e = s->mediaWaitList; e != nullptr; e = e->next)
    if (e->poolId == poolId) return e;
  return nullptr;
}

SmMediaWaitInfo* RemoveMediaWaitInfo(SessionDescriptor* s, int32_t poolId) {
  // `link` is the address of the pointer that leads to the current entry, so removing the first
  // entry needs no special case.
  SmMediaWaitInfo** link = &s->mediaWaitList;
  while (*link != nullptr) {
    SmMediaWaitInfo* e = *link;
    if (e->poolId == poolId) {
      *link = e->next;
      // From here the caller owns the entry and must free it or insert it again.
      e->next = nullptr;
      return e;
    }
    link = &e->next;
  }
  return nullptr;
}

// Ordered by state, then pool id, both ascending.
void InsertMediaWaitInfo(SessionDescriptor* s, SmMediaWaitInfo* entry) {
  SmMediaWaitInfo** link = &s->mediaWaitList;
  while (*link != nullptr) {
    SmMediaWaitInfo* e = *link;
    // Stops at the first entry that sorts after the new one. With (state 1, pool 5) and (state 2,
    // pool 3) in the list, a new (state 2, pool 1) goes between them. An equal key is placed after
    // the existing one.
    if (e->state > entry->state || (e->state == entry->state && e->poolId > entry->poolId)) break;
    link = &e->next;
  }
  entry->next = *link;
  *link = entry;
}

// Looks at the whole list, since one pool's wait may be over while another pool still waits for
// input.
int AreWeStillWaitingForInput(const SessionDescriptor* s) {
  for (const SmMediaWaitInfo* e = s->mediaWaitList; e != nullptr; e = e->next)
    if (e->waitingForInput) return 1;
  return 0;
}

int AreWeStillWaitingForOutput(const SessionDescriptor* s) {
  for (const SmMediaWaitInfo* e = s->mediaWaitList; e != nullptr; e = e->next)
    if (e->waitingForOutput) return 1;
  return 0;
}

SmMediaWaitInfo* NewEntry(int32_t poolId, const char* poolName, MediaReport* report) {
  auto* e = static_cast<SmMediaWaitInfo*>(PK_ALLOC(sizeof(SmMediaWaitInfo)));
  if (e == nullptr) {
    report->noMemory = true;
    return nullptr;
  }
  // Zeroing clears both waiting flags, empties the inline names and supplies the terminator for
  // poolName, of which at most size - 1 bytes are copied below.
  std::memset(e, 0, sizeof(SmMediaWaitInfo));
  e->poolId = poolId;
  size_t n = strnlen(poolName, sizeof(e->poolName) - 1);
  std::memcpy(e->poolName, poolName, n);
  // The name pointers refer to buffers inside this very entry, so an entry must not be duplicated
  // with memcpy: the copy would point into the original.
  e->inputClass = e->inputClassBuf;
  e->outputClass = e->outputClassBuf;
  e->inputVolume = e->inputVolumeBuf;
  e->outputVolume = e->outputVolumeBuf;
  return e;
}

// The list is empty again: the stretch of media activity ends.
void EndMediaStretch(SessionDescriptor* s) {
  if (s->mediaWaitList != nullptr) return;
  s->mediaWaitInput = 0;
  s->mediaWaitOutput = 0;
  s->mediaState = SM_MEDIA_NONE;
  PkTime now;
  pkGetTime(&now);
  int32_t elapsed = pkSubTime(&now, &s->mediaStart);
  // A difference that is not positive, as after the clock was set back, adds nothing. Converted to
  // unsigned, a negative one would become a huge wait.
  if (elapsed > 0) s->mediaWaitMs += static_cast<uint32_t>(elapsed);
}

// Meant only for the event types that MediaBegin handles. The default stands for
// SM_MEDIA_EVT_OUT_CURRENT, so any other type would also come out as writing.
int StateOfEvent(int type) {
  switch (type) {
    case SM_MEDIA_EVT_MP_WAIT: return SM_MEDIA_WAIT_MOUNT_POINT;
    case SM_MEDIA_EVT_IN_MOUNT_WAIT: return SM_MEDIA_WAIT_INPUT_MOUNT;
    case SM_MEDIA_EVT_OUT_MOUNT_WAIT: return SM_MEDIA_WAIT_OUTPUT_MOUNT;
    case SM_MEDIA_EVT_IN_ACCESS_WAIT: return SM_MEDIA_WAIT_INPUT_ACCESS;
    case SM_MEDIA_EVT_OUT_ACCESS_WAIT: return SM_MEDIA_WAIT_OUTPUT_ACCESS;
    case SM_MEDIA_EVT_IN_CURRENT: return SM_MEDIA_READING;
    default: return SM_MEDIA_WRITING;
  }
}

// A wait begins or a volume becomes current (types 1, 3, 5, 7, 9, 20, 22).
void MediaBegin(SessionDescriptor* s, int type, const void* record, MediaReport* report) {
  // Both pointers view the same record, and the event type decides which layout is real. Only a
  // mount-point wait may be read through `mp`, all others through `vol`.
  const auto* mp = static_cast<const SmMountPointEventRecord*>(record);
  const auto* vol = static_cast<const SmVolumeEventRecord*>(record);
  int32_t side = type == SM_MEDIA_EVT_MP_WAIT ? mp->side : 0;
  int32_t poolId = type == SM_MEDIA_EVT_MP_WAIT ? mp->poolId : vol->poolId;
  const char* poolName = type == SM_MEDIA_EVT_MP_WAIT ? mp->poolName : vol->poolName;
  bool current = type == SM_MEDIA_EVT_IN_CURRENT || type == SM_MEDIA_EVT_OUT_CURRENT;
  // Side 1 is input, 2 is output and 3 is both.
  bool sideIn = side == 1 || side == 3;
  bool sideOut = side == 2 || side == 3;

  // A volume that becomes current changes its entry's state, so the entry is taken off the list
  // here and inserted again at its new place. For a wait, the entry is only looked up and stays
  // linked.
  SmMediaWaitInfo* e = current ? RemoveMediaWaitInfo(s, poolId) : FindMediaWaitInfo(s, poolId);
  bool insert = current;
  if (e != nullptr && !current) {
    const char* repeated = nullptr;
    switch (type) {
      case SM_MEDIA_EVT_MP_WAIT:
        if (e->waitingForInput && sideIn)
          repeated = "Session %ld encountered a media mount wait while already waiting for input mp. ~";
        else if (e->waitingForOutput && sideOut)
          repeated = "Session %ld encountered a media mount wait while already waiting for output mp. ~";
        break;
      case SM_MEDIA_EVT_IN_MOUNT_WAIT:
        if (s->mediaWaitInput)
          repeated = "Session %ld encountered a media INPUT mount wait while already waiting for media~";
        break;
      case SM_MEDIA_EVT_OUT_MOUNT_WAIT:
        if (e->waitingForOutput)
          repeated = "Session %ld encountered a media OUTPUT mount wait while already waiting for media~";
        break;
      case SM_MEDIA_EVT_IN_ACCESS_WAIT:
        if (e->waitingForInput)
          repeated = "Session %ld encountered a media INVOL mount wait while already waiting for media~";
        break;
      case SM_MEDIA_EVT_OUT_ACCESS_WAIT:
        if (e->waitingForOutput)
          repeated = "Session %ld encountered a media OUTVOL mount wait while already waiting for media~";
        break;
      default:
        break;
    }
    // A repeated wait is only reported. Returning here keeps the entry's state, its start time and
    // its names as the first wait set them.
    if (repeated != nullptr) {
      report->text = repeated;
      report->value = static_cast<int>(s->sessNum);
      return;
    }
  }
  if (e == nullptr) {
    e = NewEntry(poolId, poolName, report);
    // Nothing has been changed at this point except that the report carries the memory failure, so
    // the session simply goes without an entry for this pool.
    if (e == nullptr) return;
    insert = true;
  }

  e->state = StateOfEvent(type);
  // Restarted with each accepted event, so it times the entry's present state. The session's
  // mediaStart covers the whole stretch.
  pkGetTime(&e->start);
  switch (type) {
    case SM_MEDIA_EVT_MP_WAIT:
      if (sideIn) e->waitingForInput = 1;
      if (sideOut) e->waitingForOutput = 1;
      // Both class names are stored whichever side is waiting.
      SetName(&e->inputClass, e->inputClassBuf, kClassInline, mp->inputClass, sizeof(mp->inputClass));
      SetName(&e->outputClass, e->outputClassBuf, kClassInline, mp->outputClass, sizeof(mp->outputClass));
      break;
    case SM_MEDIA_EVT_IN_MOUNT_WAIT:
    case SM_MEDIA_EVT_IN_ACCESS_WAIT:
      e->waitingForInput = 1;
      SetName(&e->inputVolume, e->inputVolumeBuf, kVolumeInline, vol->volumeName, sizeof(vol->volumeName));
      break;
    case SM_MEDIA_EVT_OUT_MOUNT_WAIT:
    case SM_MEDIA_EVT_OUT_ACCESS_WAIT:
      e->waitingForOutput = 1;
      SetName(&e->outputVolume, e->outputVolumeBuf, kVolumeInline, vol->volumeName, sizeof(vol->volumeName));
      break;
    case SM_MEDIA_EVT_IN_CURRENT:
      // Clears the input side only. An entry that also waits for output keeps that flag.
      e->waitingForInput = 0;
      SetName(&e->inputVolume, e->inputVolumeBuf, kVolumeInline, vol->volumeName, sizeof(vol->volumeName));
      break;
    default:  // SM_MEDIA_EVT_OUT_CURRENT
      e->waitingForOutput = 0;
      SetName(&e->outputVolume, e->outputVolumeBuf, kVolumeInline, vol->volumeName, sizeof(vol->volumeName));
      break;
  }
  // Has to follow the state assignment above, because the insertion orders by state.
  if (insert) InsertMediaWaitInfo(s, e);

  if (current) {
    // The session's flag drops only when no pool is left waiting on that side. If pools 1 and 2
    // both wait for input and pool 1's volume becomes current, mediaWaitInput stays as it was
    // because of pool 2.
    if (!AreWeStillWaitingForInput(s)) s->mediaWaitInput = 0;
    if (!AreWeStillWaitingForOutput(s)) s->mediaWaitOutput = 0;
    // A volume can become current without any wait before it. It then opens the stretch itself, so
    // that EndMediaStretch has a valid start time to subtract.
    if (!s->mediaWaitInput && !s->mediaWaitOutput && s->mediaState == SM_MEDIA_NONE) {
      s->mediaState = StateOfEvent(type);
      pkGetTime(&s->mediaStart);
    }
    return;
  }
  // Only the event that opens a stretch sets the session's state, flags and start time. Later
  // waits change just their own entries until the list is empty again.
  if (s->mediaState != SM_MEDIA_NONE) return;
  s->mediaState = StateOfEvent(type);
  if ((type == SM_MEDIA_EVT_MP_WAIT && sideIn) || type == SM_MEDIA_EVT_IN_MOUNT_WAIT ||
      type == SM_MEDIA_EVT_IN_ACCESS_WAIT)
    s->mediaWaitInput = 1;
  if ((type == SM_MEDIA_EVT_MP_WAIT && sideOut) || type == SM_MEDIA_EVT_OUT_MOUNT_WAIT ||
      type == SM_MEDIA_EVT_OUT_ACCESS_WAIT)
    s->mediaWaitOutput = 1;
  pkGetTime(&s->mediaStart);
}

// A wait ends (types 2, 4, 6, 8, 10).
void MediaEnd(SessionDescriptor* s, int type, const void* record, MediaReport* report) {
  if (record == nullptr) return;
  int32_t poolId;
  int32_t side = 0;
  if (type == SM_MEDIA_EVT_MP_WAIT_END) {
    const auto* mp = static_cast<const SmMountPointEventRecord*>(record);
    poolId = mp->poolId;
    side = mp->side;
  } else {
    poolId = static_cast<const SmVolumeEventRecord*>(record)->poolId;
  }
  SmMediaWaitInfo* e = FindMediaWaitInfo(s, poolId);
  if (e == nullptr) return;
  if (type == SM_MEDIA_EVT_MP_WAIT_END) {
    const char* accessed = nullptr;
    // The flag of a side is already 0 when its volume became current before the end event arrived.
    // Example: a wait with side 1, then an input volume current, then the end with side 1. The
    // entry now describes a volume in use, so it is kept and the event only reported.
    if (side == 3 && !e->waitingForInput && !e->waitingForOutput)
      accessed = "Session %ld encountered a media mount wait END, but the media was already accessed.~";
    else if (side == 1 && !e->waitingForInput)
      accessed = "Session %ld encountered an INPUT media mount wait END, but the media was already accessed.~";
    else if (side == 2 && !e->waitingForOutput)
      accessed = "Session %ld encountered an OUTPUT media mount wait END, but the media was already accessed.~";
    if (accessed != nullptr) {
      report->text = accessed;
      report->value = static_cast<int>(s->sessNum);
      return;
    }
  }
  // Lookup and removal both take the first entry for the pool, so the one unlinked here is `e`,
  // and freeing it leaves no dangling link.
  RemoveMediaWaitInfo(s, poolId);
  FreeEntry(e);
  EndMediaStretch(s);
}

// A volume is released (types 21, 23).
void MediaRelease(SessionDescriptor* s, const void* record) {
  // Without a record the release applies to pool id 0.
  int32_t poolId = record == nullptr ? 0 : static_cast<const SmVolumeEventRecord*>(record)->poolId;
  SmMediaWaitInfo* e = RemoveMediaWaitInfo(s, poolId);
  if (e == nullptr) return;
  FreeEntry(e);
  EndMediaStretch(s);
}

}  // namespace

// ---------------------------------------------------------------------------
// Ending a session, the transaction flag, accounting, MAXSESSIONS
// ---------------------------------------------------------------------------

int sm::impl::SmAbortSession(SessionDescriptor* session, int reason) {
  // The first reason wins: once termReason is set, later calls change nothing and do not abort the
  // connection again.
  if (session == nullptr || session->termReason != SESS_TERM_NONE) return 0;
  session->termReason = reason;
  if (session->sessType == SM_SESS_NODE_SCHED)
    csChkSchedWaiter(session->nodeId, nullptr, session->schedName, &session->schedOpDate, kSchedStatusEnded);
  void* handle = session->comm.handle;
  if (handle != nullptr) {
    // The handle is cleared before Abort runs, so code that looks at the session during or after
    // the abort finds no handle to use.
    session->comm.handle = nullptr;
    if (session->comm.Abort != nullptr) session->comm.Abort(handle);
  }
  return 0;
}

void sm::impl::SmSetSessionTxn(SessionDescriptor* session) { session->inTxn = 1; }

void sm::impl::SmClearSessionTxn(SessionDescriptor* session) { session->inTxn = 0; }

// Does nothing without an anchor, as does the unlock. Each call needs its matching
// smUnlockAccounting.
void sm::impl::smLockAccounting() {
  SmAnchor* smv = Smv();
  if (smv != nullptr) pkAcquireMutex(&smv->acctMutex);
}

void sm::impl::smUnlockAccounting() {
  SmAnchor* smv = Smv();
  if (smv != nullptr) pkReleaseMutex(&smv->acctMutex);
}

// `value` must point to an int32_t. The number is stored as given, under the mutex, and the result
// is 0 even when nothing was set.
int sm::impl::smSetMaxSessions(void* value) {
  SmAnchor* smv = Smv();
  if (smv == nullptr || value == nullptr) return 0;
  pkAcquireMutex(&smv->mutex);
  smv->maxSessions = *static_cast<const int32_t*>(value);
  pkReleaseMutex(&smv->mutex);
  return 0;
}

// ---------------------------------------------------------------------------
// SHOW SESSIONS, SHOW NUMSESSIONS, the context report, the name text
// ---------------------------------------------------------------------------

void smShowSessions(OutputStream* stream) {
  SmAnchor* smv = Smv();
  if (smv == nullptr) return;
  bool noMemory = false;
  pkAcquireMutex(&smv->mutex);
  SessionCopy copy = CopySessions(smv, [](const SessionDescriptor*) { return true; }, &noMemory);
  // Released before printing, so that slow output cannot hold up threads that need the session
  // table.
  pkReleaseMutex(&smv->mutex);
  if (noMemory) {
    OUT_DIAG("No memory available for temporary session table~");
    outPrintf(stream, "Error - No memory for temporary session table~");
    // There is nothing to free on this path, because a failed allocation leaves the array null.
    return;
  }
  for (int i = 0; i < copy.count; i++) PrintSession(stream, "", &copy.copies[i]);
  if (copy.copies != nullptr) PK_FREE(copy.copies);
}

void smShowNumSessions(OutputStream* stream) {
  SmAnchor* smv = Smv();
  long count = 0;
  if (smv != nullptr) {
    pkAcquireMutex(&smv->mutex);
    for (int i = 0; i < smv->sessTableSize; i++)
      if (smv->sessTable[i] != nullptr) count++;
    pkReleaseMutex(&smv->mutex);
  }
  outPrintf(stream, "Number of client sessions: %ld~", count);
}

// Returns -1 when the anchor or context is missing or the mutex could not be had. No sessions
// found and no memory for the copy both return 0, so a caller must look at sessionsFound to know
// whether there was a match.
int smReportContext(SmContextReport* context, OutputStream* stream, int quiet, int wait) {
  SmAnchor* smv = Smv();
  if (smv == nullptr || context == nullptr) return -1;
  char thread[32];
  pkPrtThreadId(context->threadNum, thread);
  if (wait) {
    pkAcquireMutex(&smv->mutex);
  } else {
    int attempt = 1;
    // The mutex may be held by a thread that is itself stuck. Bounded attempts let the report give
    // up instead of hanging with it.
    while (!pkTryMutex(&smv->mutex)) {
      outPrintf(stream, "(%s) Failed attempt #%d to get SMV->mutex~", thread, attempt);
      pkDelayThread(kContextDelayMs);
      if (++attempt > kContextTries) return -1;
    }
  }
  if (!quiet) outPrintf(stream, "(%s) Generating SM Context Report: ~", thread);
  bool noMemory = false;
  int threadNum = context->threadNum;
  SessionCopy copy =
      CopySessions(smv, [threadNum](const SessionDescriptor* s) { return s->threadId == threadNum; }, &noMemory);
  pkReleaseMutex(&smv->mutex);
  if (noMemory) {
    OUT_DIAG("(%s) No memory available for temporary session table~", thread);
    if (!quiet) outPrintf(stream, "(%s) Error - No memory for temporary session table~", thread);
    return 0;
  }
  if (copy.count == 0) {
    if (!quiet) outPrintf(stream, "(%s)  *** no sessions found ***~", thread);
    return 0;
  }
  char prefix[40];
  std::snprintf(prefix, sizeof(prefix), "(%s) ", thread);
  for (int i = 0; i < copy.count; i++) {
    // Updated even when quiet. sessionsFound is added to and never reset here, so the caller must
    // initialise it; lastSessNum ends as the match with the highest table slot.
    context->sessionsFound++;
    context->lastSessNum = copy.copies[i].sessNum;
    if (!quiet) PrintSession(stream, prefix, &copy.copies[i]);
  }
  PK_FREE(copy.copies);
  return 0;
}

void smNodeInfoForSessId(uint32_t number, char* out, int max) {
  PK_ASSERT(out != nullptr, "SMSESS099");
  // The text starts out empty, which is what the caller gets for an unknown number, a missing
  // anchor or a `max` below 1.
  out[0] = '\0';
  if (max < 1) return;
  SmAnchor* smv = Smv();
  if (smv == nullptr) return;
  pkAcquireMutex(&smv->mutex);
  for (int i = 0; i < smv->sessTableSize; i++) {
    SessionDescriptor* s = smv->sessTable[i];
    if (s == nullptr || s->sessNum != number) continue;
    char text[SM_NODE_NAME_SIZE + SM_PLATFORM_SIZE + 4];
    std::snprintf(text, sizeof(text), "%s (%s)", s->nodeName, s->platform);
    size_t n = std::strlen(text);
    // `max` counts characters without the terminator, so `out` must have room for max + 1 bytes.
    // With max 5, "NODE1 (Linux)" is cut to "NODE1".
    if (n > static_cast<size_t>(max)) n = static_cast<size_t>(max);
    std::memcpy(out, text, n);
    out[n] = '\0';
  }
  pkReleaseMutex(&smv->mutex);
}

// ---------------------------------------------------------------------------
// Mount points per node
// ---------------------------------------------------------------------------

void sm::impl::smIncrementMountCount(SessionDescriptor* session) {
  SmAnchor* smv = MountCountTarget(session);
  if (smv == nullptr) return;
  pkAcquireMutex(&smv->mutex);
  SmMountCount* entry = HashFindCount(smv, session->nodeName, session->sessNum);
  if (entry != nullptr) {
    entry->count++;
  } else {
    entry = static_cast<SmMountCount*>(PK_ALLOC(sizeof(SmMountCount)));
    if (entry == nullptr) {
      // The mutex is given up before the message is issued. The mount point then goes uncounted.
      pkReleaseMutex(&smv->mutex);
      outMsgf(132, __FILE__, __LINE__, "smMountCount", static_cast<int>(sizeof(SmMountCount)));
      return;
    }
    // Also clears `ending`, so a new entry starts unmarked.
    std::memset(entry, 0, sizeof(SmMountCount));
    std::snprintf(entry->id, sizeof(entry->id), "%s", session->nodeName);
    entry->seqNum = session->sessNum;
    entry->count = 1;
    HashInsertCount(smv, entry);
  }
  // Copied under the mutex, because once it is released another thread may remove and free the
  // entry.
  int count = entry->count;
  pkReleaseMutex(&smv->mutex);
  TRACE(TR_SESSION, "smIncrementMountCount:Session number %d for node %s has %d mount points allocated.\n",
        static_cast<int>(session->sessNum), session->nodeName, count);
}

void sm::impl::smDecrementMountCount(SessionDescriptor* session) {
  SmAnchor* smv = MountCountTarget(session);
  if (smv == nullptr) return;
  pkAcquireMutex(&smv->mutex);
  SmMountCount* entry = HashFindCount(smv, session->nodeName, session->sessNum);
  if (entry != nullptr) {
    TRACE(TR_SESSION,
          "smDecrementMountCount:Session number %d for node %s has %d mount points allocated, removing one.\n",
          static_cast<int>(session->sessNum), session->nodeName, entry->count);
    // The last mount point takes the entry with it, so a session without mount points has none.
    // Its `ending` mark is lost at the same time, which is what waiters look for.
    if (entry->count <= 1) {
      HashRemoveCount(smv, entry);
      PK_FREE(entry);
    } else {
      entry->count--;
    }
    // Waiters for different nodes share this one condition, so all are woken and each checks its
    // own node again under the mutex.
    pkBroadcastCondition(&smv->mountCountCond);
  }
  pkReleaseMutex(&smv->mutex);
}

// Has an effect only while the session has an entry. No waiter is woken, since a new mark can only
// lengthen a wait, never end one.
void sm::impl::smMarkMountsEnding(SessionDescriptor* session) {
  SmAnchor* smv = MountCountTarget(session);
  if (smv == nullptr) return;
  pkAcquireMutex(&smv->mutex);
  if (SmMountCount* entry = HashFindCount(smv, session->nodeName, session->sessNum); entry != nullptr) {
    entry->ending = 1;
    TRACE(TR_SESSION, "smMarkMountsEnding:Session number %d for node %s is ending with %d mount points.\n",
          static_cast<int>(session->sessNum), session->nodeName, entry->count);
  }
  pkReleaseMutex(&smv->mutex);
}

// Takes no mutex itself: the caller must hold smv->mutex. Drops the entry whatever its count and
// wakes the waiters, so they do not wait on for a session that will give nothing back.
void sm::DropMountCounts(SmAnchor* smv, SessionDescriptor* s) {
  if (smv == nullptr || smv->mountCountHash == nullptr || s == nullptr) return;
  if (SmMountCount* entry = HashFindCount(smv, s->nodeName, s->sessNum); entry != nullptr) {
    HashRemoveCount(smv, entry);
    PK_FREE(entry);
    pkBroadcastCondition(&smv->mountCountCond);
  }
}

// Waits until no other session of the node is marked as ending, or until boundMs has passed, then
// returns the mount points that other sessions still hold. A bound of 0 checks once without
// waiting.
int sm::impl::smWaitForEndingMounts(const char* nodeName, uint32_t sessNum, int64_t boundMs) {
  SmAnchor* smv = Smv();
  if (smv == nullptr || smv->mountCountHash == nullptr) return 0;
  const char* name = nodeName == nullptr ? "" : nodeName;
  // A fixed deadline on the monotonic clock keeps repeated wake-ups from extending the wait. With
  // a bound of 2000, a wake-up after 700 that still finds an ending session waits 1300 more.
  const int64_t deadline = pkMonotonicMs() + boundMs;
  pkAcquireMutex(&smv->mutex);
  for (;;) {
    bool ending = false;
    // The bucket is read afresh on each pass, because the mutex is free during the wait and
    // entries seen earlier may be gone.
    if (SmMountCount* head = *Bucket(smv, name); head != nullptr) {
      SmMountCount* entry = head;
      do {
        if (entry->seqNum != sessNum && entry->ending != 0 && std::strcmp(entry->id, name) == 0) ending = true;
        entry = entry->next;
      } while (!ending && entry != head);
    }
    const int64_t left = deadline - pkMonotonicMs();
    if (!ending || left <= 0) break;
    pkTimedWaitCondition(&smv->mountCountCond, &smv->mutex, left);
  }
  pkReleaseMutex(&smv->mutex);
  // smGetMountCount acquires the mutex itself, so it is called only after the release. The result
  // also includes sessions that are not ending.
  return smGetMountCount(name, sessNum);
}

int sm::impl::smGetMountCount(const char* nodeName, uint32_t sessNum) {
  SmAnchor* smv = Smv();
  if (smv == nullptr || smv->mountCountHash == nullptr) return 0;
  const char* name = nodeName == nullptr ? "" : nodeName;
  // Adds up the node's other sessions and leaves out `sessNum` itself. If session 4 holds 2 and
  // session 7 holds 3 on one node, asking for session 4 gives 3.
  int total = 0;
  pkAcquireMutex(&smv->mutex);
  SmMountCount* head = *Bucket(smv, name);
  if (head != nullptr) {
    SmMountCount* entry = head;
    do {
      // The name is compared as well, since different nodes can share a bucket.
      if (entry->seqNum != sessNum && std::strcmp(entry->id, name) == 0) total += entry->count;
      entry = entry->next;
    } while (entry != head);
  }
  pkReleaseMutex(&smv->mutex);
  // `head` is only compared with null here. After the release it must not be followed, as the
  // entry may have been freed.
  if (head == nullptr)
    TRACE(TR_SESSION, "smGetMountCount:Session number %d for node %s has no mount points allocated.\n ",
          static_cast<int>(sessNum), name);
  else
    TRACE(TR_SESSION, "smGetMountCount:Session number %d for node %s has %d mount points allocated.\n ",
          static_cast<int>(sessNum), name, total);
  return total;
}

// ---------------------------------------------------------------------------
// Media events
// ---------------------------------------------------------------------------

void sm::impl::SmMediaEvent(void* session, int type, void* record) {
  auto* s = static_cast<SessionDescriptor*>(session);
  if (s == nullptr) return;
  MediaReport report;
  switch (type) {
    case SM_MEDIA_EVT_MP_WAIT:
    case SM_MEDIA_EVT_IN_MOUNT_WAIT:
    case SM_MEDIA_EVT_OUT_MOUNT_WAIT:
    case SM_MEDIA_EVT_IN_ACCESS_WAIT:
    case SM_MEDIA_EVT_OUT_ACCESS_WAIT:
    case SM_MEDIA_EVT_IN_CURRENT:
    case SM_MEDIA_EVT_OUT_CURRENT:
      // MediaBegin reads the record without a check of its own, so a missing one has to be stopped
      // here.
      if (record == nullptr) return;
      pkAcquireMutex(&s->mediaListMutex);
      MediaBegin(s, type, record, &report);
      pkReleaseMutex(&s->mediaListMutex);
      break;
    case SM_MEDIA_EVT_MP_WAIT_END:
    case SM_MEDIA_EVT_IN_MOUNT_WAIT_END:
    case SM_MEDIA_EVT_OUT_MOUNT_WAIT_END:
    case SM_MEDIA_EVT_IN_ACCESS_WAIT_END:
    case SM_MEDIA_EVT_OUT_ACCESS_WAIT_END:
      pkAcquireMutex(&s->mediaListMutex);
      MediaEnd(s, type, record, &report);
      pkReleaseMutex(&s->mediaListMutex);
      break;
    case SM_MEDIA_EVT_IN_RELEASED:
    case SM_MEDIA_EVT_OUT_RELEASED:
      pkAcquireMutex(&s->mediaListMutex);
      MediaRelease(s, record);
      pkReleaseMutex(&s->mediaListMutex);
      break;
    default:
      OUT_DIAG("Unexpected Session Media event type - %d.~", type);
      return;
  }
  if (report.noMemory)
    outMsgf(132, __FILE__, __LINE__, "smMediaWaitInfo", static_cast<int>(sizeof(SmMediaWaitInfo)));
  // `report.text` serves as the format itself, so it must remain one of this file's literals with
  // exactly one %ld.
  if (report.text != nullptr) outDiagf(__FILE__, __LINE__, report.text, static_cast<long>(report.value));
}

// ---------------------------------------------------------------------------
// The session transaction thread
// ---------------------------------------------------------------------------

int SmSessTxnThread(void* argument) {
  auto* s = static_cast<SessionDescriptor*>(argument);
  SmAnchor* smv = Smv();
  if (s == nullptr || smv == nullptr) return 0;
  // Kept in a local for the messages and traces below.
  int number = static_cast<int>(s->sessNum);
  TRACE(TR_SESSION, "Session transaction thread started for %d.\n", number);
  MutexHandle* mutex = &smv->auxMutex;
  pkAcquireMutex(mutex);
  for (;;) {
    // Both conditions are tested again after each wake-up, since a wake-up alone proves nothing.
    // Whoever sets the ending state must also signal TXN_REQUEST, or an idle thread would sleep
    // on.
    while (!s->txnCondFlags[TXN_REQUEST] && s->state != SESS_STATE_ENDING)
      pkWaitCondition(&s->txnConds[TXN_REQUEST], mutex);
    // Ending takes precedence over a request that is already set; that request is not carried out
    // here.
    if (s->state == SESS_STATE_ENDING) break;
    // The inventory update and the commit run without auxMutex, which belongs to the anchor and
    // not to this session alone.
    pkReleaseMutex(mutex);

    auto* txn = static_cast<tmTxnDesc*>(s->deferredTxn);
    // A request without a transaction breaks the hand-off: deferredTxn must be set before the
    // request flag.
    PK_ASSERT(s->deferredTxn != nullptr, "NULLTXN001");
    char tid[TM_TSN_TEXT_SIZE];
    tmPrtTid(txn, tid);
    // Queued changes that could not be applied must not be committed half.
    int rc = imUpdateInventory(s->txnUpdateQueue, s, txn);
    // A failed update aborts the whole transaction. Setting TM_ABORTED sends it down the same path
    // as a commit that the transaction manager itself turned into an abort.
    if (rc != 0) {
      tmAbort(txn);
      rc = TM_ABORTED;
    } else {
      rc = tmEnd(txn);
    }
    if (rc == TM_ABORTED)
      outMsgf(532, __FILE__, __LINE__, tid, number, s->nodeName, s->platform);
    else if (rc != TM_OK)
      outMsgf(107, __FILE__, __LINE__, tid);
    imDestroyUpdateQueue(&s->txnUpdateQueue);

    pkAcquireMutex(mutex);
    // Vote 1 with reason 0 means committed. Any other outcome, an abort or a failed end, gives
    // vote 2 with reason 1.
    s->txnVote = rc == TM_OK ? 1 : 2;
    s->txnReason = rc == TM_OK ? 0 : 1;
    while (s->txnCondFlags[TXN_RESULTS] && s->state != SESS_STATE_ENDING)
      pkWaitCondition(&s->txnConds[TXN_RESULTS], mutex);
    s->deferredTxn = nullptr;
    if (s->txnUpdateQueue != nullptr) imDestroyUpdateQueue(&s->txnUpdateQueue);
    s->txnCondFlags[TXN_RESULTS] = 1;
    if (s->state == SESS_STATE_ENDING) break;
    TRACE(TR_SESSION, "Session transaction thread for session %d reporting results of vote %d and reasonCode %d.\n",
          number, static_cast<int>(s->txnVote), static_cast<int>(s->txnReason));
    // TXN_DONE is set by a party that wants to know when this work is finished. It is cleared
    // before the signal, so the woken waiter finds the flag down.
    if (s->txnCondFlags[TXN_DONE]) {
      s->txnCondFlags[TXN_DONE] = 0;
      TRACE(TR_SESSION, "Session transaction thread for session %d signalling done.\n", number);
      pkSignalCondition(&s->txnConds[TXN_DONE]);
    }
    // Cleared only now that the results are published; the loop then sleeps until the next
    // request.
    s->txnCondFlags[TXN_REQUEST] = 0;
    if (s->state == SESS_STATE_ENDING) break;
  }
  TRACE(TR_SESSION, "Session transaction thread for session %d ending.\n", number);
  TRACE(TR_SESSION, "Session transaction thread for session %d terminating.\n", number);
  if (s->txnUpdateQueue != nullptr) imDestroyUpdateQueue(&s->txnUpdateQueue);
  // Anyone still waiting for TXN_DONE is let go here too, because no further pass of the loop will
  // do it.
  s->txnCondFlags[TXN_DONE] = 0;
  pkSignalCondition(&s->txnConds[TXN_DONE]);
  // Comes last: after this signal the thread no longer touches the session, only the anchor's
  // mutex. A waiter that sees the flag under auxMutex therefore knows that the thread is finished
  // with the descriptor.
  s->txnCondFlags[TXN_ENDED] = 1;
  pkSignalCondition(&s->txnConds[TXN_ENDED]);
  pkReleaseMutex(mutex);
  return 0;
}
