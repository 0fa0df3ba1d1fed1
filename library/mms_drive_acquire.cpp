// Drive acquisition for mounts, borrowing for library operations, and the
// counts of drives that could serve a mount point. The drives are tried in
// an order built in the library's own list for each request (the sorted
// range); a chosen drive moves to the end of the list. See library/README.md
// ("Drive acquisition").
#include <cstring>
#include <string>

#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "storage/ss.h"

namespace {

// CountDrives raises its counter before testing it, so it waits at most eight times; the ninth
// time it finds an update pending it gives up with 172.
constexpr int kMaxUpdateRetries = 9;
// Both wildcard values make BorrowTypeMatches accept a drive of any type, except in the mover
// search of a 661X library, which looks at neither.
constexpr int kWildAny = 1000;
constexpr int kWildNone = 998;
constexpr int kDevType6720 = 8;


// The globals are dereferenced without a test, so each entry point that waits on a condition
// checks MmsGetGlobals() for null first.
MutexHandle* Mutex() { return &MmsGetGlobals()->mutex; }

// A drive in any other state, EMPTY and UNKNOWN included, may be tried. Reserved drives must count
// as used, or two requests could pick the same drive before a volume is loaded.
bool InUseState(const MmsDriveDesc* d) {
  return d->state == MMS_DRIVE_RESERVED || d->state == MMS_DRIVE_LOADED || d->state == MMS_DRIVE_UNLOADED;
}

// The device type equivalences of a request (after the LTO mapping).
bool DevTypeMatches(int driveType, int wanted) {
  // The relation is one-way: a request for 21 takes a drive of type 20, 21 or 22, but a request
  // for 20 takes only a drive of type 20. Keep the argument order.
  if (driveType == wanted) return true;
  if (wanted == DEVTYPE_WORM && driveType == DEVTYPE_OPTICAL) return true;
  return wanted == 21 && (driveType == 20 || driveType == 22);
}

// Every requested bit must be present, not just one: format 0x6 against readFormats 0x2 leaves 0x2
// and fails. Mode 1 asks for the bits in both masks, since the drive must read and write the
// format. Format 0 and modes other than 0 and 1 put no limit on the drive.
bool FormatPasses(const MmsDriveDesc* d, uint32_t format, int mode) {
  if (format == 0) return true;
  if (mode == 0) return (d->readFormats & format) == format;
  if (mode == 1) return (d->readFormats & format) == format && (d->writeFormats & format) == format;
  return true;
}

// The earlier drive can do strictly more than the later one.
bool StrictlyContains(const MmsDriveDesc* a, const MmsDriveDesc* b, int mode) {
  // In mode 0, read masks 0x7 and 0x3 give true, 0x3 and 0x7 give false, and equal masks give
  // false. The sort in BuildSortedDriveList relies on that strictness: if equal drives counted as
  // containing each other, they would be swapped for ever.
  const bool readIn = (a->readFormats & b->readFormats) == b->readFormats;
  if (mode == 0) return readIn && a->readFormats != b->readFormats;
  if (mode == 1) {
    const bool writeIn = (a->writeFormats & b->writeFormats) == b->writeFormats;
    return readIn && writeIn && !(a->readFormats == b->readFormats && a->writeFormats == b->writeFormats);
  }
  return false;
}

// The call changes d->next, so a loop that goes on after it must read the next drive beforehand.
void MoveToEnd(MmsLibDesc* lib, MmsDriveDesc* d) {
  MmsRemoveFromDriveList(lib, d);
  MmsInsertIntoDriveList(lib, d);
}

// Swaps `a` with the drive after it.
void SwapWithNext(MmsLibDesc* lib, MmsDriveDesc* a) {
  // The drive `a` must have a successor, as b is dereferenced at once. Both outer neighbours are
  // read before any link is written, and the head and tail pointers are corrected when the pair
  // sits at either end of the list.
  MmsDriveDesc* b = a->next;
  MmsDriveDesc* before = a->prev;
  MmsDriveDesc* after = b->next;
  if (before != nullptr) before->next = b;
  else lib->driveHead = b;
  b->prev = before;
  b->next = a;
  a->prev = b;
  a->next = after;
  if (after != nullptr) after->prev = a;
  else lib->driveTail = a;
}

// A path source: its name (MMS_LOCAL_SERVER for this server) and type.
struct Source {
  // The defaults describe this server, so a request that names no source needs no special case
  // further on.
  char name[mm::MMS_SOURCE_NAME_SIZE] = "$$LOCALSERVER$$";
  int type = NA_SOURCE_SERVER;
};

// A missing mount point or an empty srcName yields the local server; srcType is then ignored.
Source FromMountPoint(const pvrMountDesc* mp) {
  Source s;
  if (mp != nullptr && mp->srcName[0] != '\0') {
    StrCopyCut(s.name, sizeof s.name, mp->srcName);
    s.type = mp->srcType;
  }
  return s;
}

// Kinds 1 and 3 become a data mover and every other kind a server. As with mount points, an empty
// name falls back to the local server whatever the kind.
Source FromRemote(const PvrRemoteSource* rs) {
  Source s;
  if (rs != nullptr && rs->sourceName[0] != '\0') {
    StrCopyCut(s.name, sizeof s.name, rs->sourceName);
    s.type = rs->kind == 1 || rs->kind == 3 ? NA_SOURCE_DATAMOVER : NA_SOURCE_SERVER;
  }
  return s;
}

// A pure path test: no in-use mark, no session.
bool HasPath(MmsDriveDesc* d, const Source& s) {
  // The call gets its own copy of the name, so one Source can be tested against many drives
  // without changing.
  char name[mm::MMS_SOURCE_NAME_SIZE];
  StrCopyCut(name, sizeof name, s.name);
  int devType = 0;
  return mm::PathIsAvailable(d, name, s.type, &devType, 0, 0) == 1;
}

// Moves every drive from the head up to (not including) `last` that fails
// the test to the end of the list, then tests `last` itself; returns the new
// last of the range, or null when no drive is left.
template <typename Test>
MmsDriveDesc* KeepPassing(MmsLibDesc* lib, MmsDriveDesc* last, Test test) {
  // `last` is never moved: if it fails, it stays in the list just behind the shortened range. With
  // A B C, `last` at C, and B and C failing, B moves behind C to give A C B, then C fails and A is
  // returned. Drives before `last` have all passed by then, so stepping back one is enough; if
  // `last` is also the head, its prev is null and nothing is left.
  MmsDriveDesc* d = lib->driveHead;
  while (d != nullptr && d != last) {
    MmsDriveDesc* next = d->next;
    if (!test(d)) MoveToEnd(lib, d);
    d = next;
  }
  if (last != nullptr && !test(last)) last = last->prev;
  return last;
}

// Both ends belong to the range, and the drives behind `last` are still in the library's list but
// did not qualify. The pointers hold only while the drive-list mark is held.
struct Range {
  MmsDriveDesc* first = nullptr;
  MmsDriveDesc* last = nullptr;
};

// The answer is kept in the library descriptor but covers only the drives up to `last`, so it must
// be worked out anew for each request. `last` must not be null.
void CheckIfDrivesSame(MmsLibDesc* lib, const MmsDriveDesc* last) {
  lib->allDrivesAlike = 1;
  for (MmsDriveDesc* d = lib->driveHead; d != nullptr && d != last; d = d->next) {
    if (d->devType != last->devType ||
        (d->readFormats != last->readFormats && d->writeFormats != last->writeFormats)) {
      lib->allDrivesAlike = 0;
      return;
    }
  }
}

// The sorted range for a request (mutex and drive-list mark held): 0 or 21;
// an empty range (no first) means no drive can serve it.
int BuildSortedDriveList(MmsLibDesc* lib, int devType, uint32_t format, int mode, const Source& source,
                         Range* range) {
  *range = Range{};
  if (lib->driveHead == nullptr) return 21;
  const int wanted = PvrConvertIfOpenFormat(devType);
  // The path test comes first and runs over the whole list, so the later tests only see drives the
  // source can reach.
  MmsDriveDesc* last = KeepPassing(lib, lib->driveTail, [&](MmsDriveDesc* d) { return HasPath(d, source); });
  if (last == nullptr) return 0;
  if (source.type == NA_SOURCE_DATAMOVER) {
    // The neighbour call needs a real name, so the local marker is replaced by this server's own
    // source name.
    const std::string mover = std::strncmp(source.name, MMS_LOCAL_SERVER, 16) == 0 ? mm::OwnSourceName() : source.name;
    int moverType = 0;
    // The mutex is given up for the neighbour call. The list order and `last` are used again
    // afterwards, so they depend on the caller's drive-list mark staying in place meanwhile.
    MmsUnlockMutex();
    int rc = mm::Neighbours().getDMType(mover.c_str(), &moverType);
    MmsLockMutex();
    // A failed lookup is reported as an empty range, which MmsAcquireDrive turns into message 8447
    // and return code 155.
    if (rc != 0) return 0;
    // For a NAS mover a path is all that is required: device type, format and sorting are skipped.
    if (moverType == NA_DM_NAS) {
      range->first = lib->driveHead;
      range->last = last;
      return 0;
    }
  }
  CheckIfDrivesSame(lib, last);
  // When the drives count as alike, the head is tested on behalf of the whole range and there is
  // nothing to sort.
  if (lib->allDrivesAlike != 0) {
    MmsDriveDesc* head = lib->driveHead;
    if (!DevTypeMatches(head->devType, wanted) || !FormatPasses(head, format, mode)) return 0;
    range->first = head;
    range->last = last;
    return 0;
  }
  last = KeepPassing(lib, last, [&](MmsDriveDesc* d) { return DevTypeMatches(d->devType, wanted); });
  if (last == nullptr) return 0;
  last = KeepPassing(lib, last, [&](MmsDriveDesc* d) { return FormatPasses(d, format, mode); });
  if (last == nullptr) return 0;
  // Less capable drives before those that can do strictly more; the last
  // drive of the range stays last.
  bool swapped = lib->driveHead != last;
  // A range of one drive must not enter the loop, because a->next would never equal `last` and the
  // walk would run off the list. After a swap `a` stays put, since it has a new successor to be
  // compared with. In mode 0, read masks 7, 3, 1 before `last` become 3, 1, 7 in the first pass
  // and 1, 3, 7 in the second; the third pass swaps nothing and ends the sort.
  while (swapped) {
    swapped = false;
    MmsDriveDesc* a = lib->driveHead;
    while (a->next != last) {
      MmsDriveDesc* b = a->next;
      if (StrictlyContains(a, b, mode)) {
        SwapWithNext(lib, a);
        swapped = true;
      } else {
        a = b;
      }
    }
  }
  range->first = lib->driveHead;
  range->last = last;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Acquiring a drive for a mount
// ---------------------------------------------------------------------------

int MmsAcquireDrive(pvrMountDesc* mp, int format, int mode, MmsDriveDesc** out, MmsDriveDesc* avoid) {
  if (out != nullptr) *out = nullptr;
  if (mp == nullptr || out == nullptr) {
    OUT_DIAG("The mount point descriptor is not passed.\n");
    return 155;
  }
  if (mp->devClass == nullptr || MmsGetGlobals() == nullptr) return 155;
  char libraryName[32] = "";
  int devType = 0, mountWait = 0;
  PVRV* v = pvrVars();
  // The device class fields are copied out under its shared latch, so the rest of the call, which
  // may wait for a long time, needs neither the latch nor this mutex.
  if (v != nullptr) {
    pkAcquireMutex(&v->mutex);
    AcquireLatchSpecific(&mp->devClass->latch, LATCH_SHARED, &v->mutex, "MmsAcquireDrive");
  }
  StrCopyCut(libraryName, sizeof libraryName, mp->devClass->library);
  devType = mp->devClass->devType;
  mountWait = mp->devClass->mountWait;
  if (v != nullptr) {
    ReleaseLatchSpecific(&mp->devClass->latch, "MmsAcquireDrive");
    pkReleaseMutex(&v->mutex);
  }
  // A mount point of these types that already has a drive keeps it. Only the online flag is
  // checked; no path is acquired and the drive's state is left alone.
  if ((devType == 20 || devType == 21 || devType == 22) && mp->drive != nullptr) {
    MmsLockMutex();
    const bool online = mp->drive->online != 0;
    MmsUnlockMutex();
    if (!online) return 155;
    *out = mp->drive;
    return 0;
  }
  const Source source = FromMountPoint(mp);

  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(libraryName, 1);
  if (lib == nullptr) {
    MmsUnlockMutex();
    outMountMsgf(8309, libraryName);
    return MMS_RC_NO_LIBRARY;
  }
  if (lib->online == 0) {
    MmsUnlockMutex();
    return 173;
  }
  // The clock starts once, before the loop, so the mount wait limits the rounds taken together and
  // does not restart after each wake-up.
  PkTime start{};
  pkGetTime(&start);
  MmsDriveDesc* chosen = nullptr;
  int result = -1;
  // A negative result means undecided. Each round takes the mark, builds a fresh range, tries it,
  // drops the mark and then either finishes or waits, because drive states and list order can
  // change during a wait.
  while (chosen == nullptr && result < 0) {
    int rc = MmsAcquireDriveList(libraryName);
    if (rc != 0) {
      OUT_DIAG("Unable to acquire drive list for library %s.~", libraryName);
      result = rc;
      break;
    }
    Range range;
    rc = BuildSortedDriveList(lib, devType, static_cast<uint32_t>(format), mode, source, &range);
    if (rc != 0) {
      MmsReleaseDriveList(libraryName);
      result = rc;
      break;
    }
    if (range.first == nullptr) {
      MmsReleaseDriveList(libraryName);
      outMountMsgf(8447, libraryName);
      result = 155;
      break;
    }
    // These counters belong to one round and decide, when no drive is chosen, whether to give up,
    // fail with 241 or wait.
    int polled = 0, untilAvailable = 0, updating = 0, deleting = 0;
    MmsDriveDesc* d = range.first;
    // Null when the range reaches the tail, in which case the null test ends the walk. The value
    // stays good because the only move in this loop is that of the chosen drive, which also ends
    // it.
    const MmsDriveDesc* stop = range.last->next;
    while (d != nullptr && d != stop && chosen == nullptr) {
      MmsDriveDesc* next = d->next;
      if (d->polled != 0) {
        polled += 1;
        // This drive is polled without a time limit, and one such drive is enough to end the
        // request with 241 below.
        if (d->pollTimedWait == 0) untilAvailable += 1;
      } else if (d->descState == 1) {
        updating += 1;
      } else if (d->descState == 2) {
        deleting += 1;
      } else if (d->online != 0 && d != avoid && !InUseState(d)) {
        // The drive to avoid is passed over without being counted, which is why the wait decision
        // below looks at `avoid` separately.
        char name[mm::MMS_SOURCE_NAME_SIZE];
        StrCopyCut(name, sizeof name, source.name);
        int type = source.type, pathDevType = 0;
        if (mm::MmsAcquireDrivePath(nullptr, d, name, &type, &pathDevType, 1, 0) == 0) {
          // The path source is noted in the drive before the check, because the release below and
          // the later MmsReleaseDrive take it from there.
          StrCopyCut(d->pathSrcName, sizeof d->pathSrcName, mp->srcName[0] != '\0' ? mp->srcName : MMS_LOCAL_SERVER);
          d->pathSrcType = source.type;
          d->reqSrcType = mp->remoteType;
          d->remoteSession = mp->remoteDesc;
          int timed = 1;
          if (mm::DriveIsAvailable(d, 1, &timed) == 1) {
            // At the end of the list the drive falls behind the others when the next range is
            // built, which spreads the work over drives that rank alike.
            MoveToEnd(lib, d);
            d->state = MMS_DRIVE_RESERVED;
            d->inUse = 1;
            chosen = d;
          } else if (d->polled != 0) {
            polled += 1;
            if (d->pollTimedWait == 0) untilAvailable += 1;
          } else {
            mm::MmsReleaseDrivePath(d, d->pathSrcName, d->pathSrcType, 1, 0, 0);
          }
          if (chosen != d && d->polled == 0) d->remoteSession = nullptr;
        }
      }
      d = next;
    }
    if (chosen == nullptr) {
      // Probes of drives outside the range that were never checked.
      for (MmsDriveDesc* p = range.last->next; p != nullptr;) {
        MmsDriveDesc* next = p->next;
        if (p->state == MMS_DRIVE_UNKNOWN && p->online != 0 && p->polled == 0 && p->descState == 0 && p != avoid) {
          char name[mm::MMS_SOURCE_NAME_SIZE];
          StrCopyCut(name, sizeof name, source.name);
          int type = source.type, pathDevType = 0;
          if (mm::MmsAcquireDrivePath(nullptr, p, name, &type, &pathDevType, 1, 1) == 0) {
            StrCopyCut(p->pathSrcName, sizeof p->pathSrcName, source.name);
            p->pathSrcType = source.type;
            mm::DriveIsAvailable(p, 0, nullptr);
            if (p->polled == 0) mm::MmsReleaseDrivePath(p, p->pathSrcName, p->pathSrcType, 1, 1, 0);
          }
        }
        p = next;
      }
    }
    // The mark is dropped before any wait; held across it, it would keep others from working on
    // the drives this request is waiting for.
    MmsReleaseDriveList(libraryName);
    if (chosen != nullptr) break;
    if (untilAvailable > 0) {
      result = 241;
      break;
    }
    PkTime now{};
    pkGetTime(&now);
    const int64_t waitedMs = pkSubTime(&now, &start);
    // With a mountWait of 2 the limit is 120000 ms; if 45000 ms have gone by, the timed wait below
    // lasts at most 75000 ms.
    const int64_t limitMs = static_cast<int64_t>(mountWait) * 60 * 1000;
    const bool timedWait = (polled > 0 || updating > 0 || deleting > 0) && waitedMs < limitMs;
    // This wait has no time limit, so mountWait does not apply to it. It relies on the broadcasts
    // in MmsReturnDrive and MmsReleaseDrive, and it comes before the timed wait even when polled
    // drives were counted.
    if (lib->borrowedDrives > 0 || (avoid != nullptr && polled == 0)) {
      TRACE(TR_MMSDRIVE, "MmsAcquireDrive: waiting for a drive of library %s.\n", libraryName);
      pkWaitCondition(&lib->driveAvailable, Mutex());
    } else if (timedWait) {
      TRACE(TR_MMSDRIVE, "MmsAcquireDrive: waiting for a polled or changing drive of library %s.\n", libraryName);
      pkTimedWaitCondition(&lib->driveAvailable, Mutex(), limitMs - waitedMs);
    } else {
      outMountMsgf(8447, libraryName);
      result = 155;
      break;
    }
    // The mutex was free during the wait, so the library may have been removed or set offline; the
    // old pointer must not be used before this lookup.
    lib = MmsFindLibDesc(libraryName, 1);
    if (lib == nullptr) {
      outMountMsgf(8309, libraryName);
      result = MMS_RC_NO_LIBRARY;
    } else if (lib->online == 0) {
      result = 173;
    }
  }
  MmsUnlockMutex();
  // A negative code from one of the calls above is handed out as 155, so callers see only positive
  // failures.
  if (chosen == nullptr) return result < 0 ? 155 : result;
  TRACE(TR_MMSDRIVE, "MmsAcquireDrive: drive %s of library %s chosen.\n", chosen->name, libraryName);
  *out = chosen;
  return 0;
}

void MmsReleaseDrive(MmsDriveDesc* d) {
  if (d == nullptr || MmsGetGlobals() == nullptr) return;
  // The drive still has its in-use state while it is closed, so no other request can take it
  // before the close is done.
  PvrCloseDrive(d);
  MmsLockMutex();
  // The path is given back under the source noted at acquisition, so pathSrcName and pathSrcType
  // must be unchanged since then.
  mm::MmsReleaseDrivePath(d, d->pathSrcName, d->pathSrcType, 1, 0, 0);
  d->allocatedTo[0] = '\0';
  d->confirmDate = PackedDate{};
  d->ownerFromCatalogue = 0;
  // Only a reservation is undone. A LOADED or UNLOADED drive keeps its state and stays closed to
  // new requests.
  if (d->state == MMS_DRIVE_RESERVED) d->state = MMS_DRIVE_EMPTY;
  if (d->remoteDrive != 0) d->remoteSession = nullptr;  // the mount point's
  d->inUse = 0;
  // Mount requests and drive counts wait on this one condition for different reasons, so all of
  // them are woken and each checks its own case again.
  if (d->library != nullptr) pkBroadcastCondition(&d->library->driveAvailable);
  MmsUnlockMutex();
}

// ---------------------------------------------------------------------------
// Borrowing a drive for a library operation
// ---------------------------------------------------------------------------

namespace {

bool BorrowTypeMatches(const MmsLibDesc* lib, const MmsDriveDesc* d, int devType, bool throughMover) {
  // Through a mover, a 661X library looks only at the requested type and not at the drive; even
  // the wildcards fail here.
  if (throughMover && lib->libType == MMS_LIBTYPE_661X) return devType == kDevType6720;
  return devType == kWildAny || devType == kWildNone || devType == d->pathDevType;
}

// One search of the drives of the library (mutex and drive-list mark held).
MmsDriveDesc* SearchBorrow(MmsLibDesc* lib, int devType, int specific, uint16_t element, bool throughMover) {
  const mm::MmsNeighbourVector& n = mm::Neighbours();
  const std::string own = mm::OwnSourceName();
  const std::string library = lib->name;
  for (MmsDriveDesc* d = lib->driveHead; d != nullptr; d = d->next) {
    // In the mover search the source name and type start out empty and are read back after the
    // path test, which supplies them. In the server search they are set in advance.
    char source[65] = "";
    if (!throughMover) StrCopyCut(source, sizeof source, own.c_str());
    int type = throughMover ? 0 : NA_SOURCE_SERVER, destType = NA_DEST_DRIVE, online = 0;
    const std::string drive = d->name;
    int rc = 0;
    // Model 999 skips the path test and is treated as reached from this server, so the mover
    // search always passes over such a drive.
    if (d->model != 999) {
      MmsUnlockMutex();
      rc = n.testPath(nullptr, drive.c_str(), source, library.c_str(), &type, &destType, 1, &online);
      MmsLockMutex();
    } else {
      StrCopyCut(source, sizeof source, own.c_str());
      type = NA_SOURCE_SERVER;
    }
    // The two searches split the drives by path: the first accepts only server sources, the second
    // only others.
    if (rc != 0 || (throughMover && type == NA_SOURCE_SERVER) || (!throughMover && type != NA_SOURCE_SERVER))
      continue;
    if (specific != 0 && d->element != element) continue;
    // These flags are read after the mutex is taken again, as they may have changed during the
    // path test.
    if (d->online == 0 || d->polled != 0 || d->descState != 0 || InUseState(d)) continue;
    char name[mm::MMS_SOURCE_NAME_SIZE];
    // Drives record this server under the local marker, not its own name; the reverse step is made
    // further down before resetInUse.
    StrCopyCut(name, sizeof name, own == source ? MMS_LOCAL_SERVER : source);
    int pathType = type, pathDevType = 0;
    if (mm::MmsAcquireDrivePath(nullptr, d, name, &pathType, &pathDevType, 1, throughMover ? 1 : 0) != 0) continue;
    StrCopyCut(d->pathSrcName, sizeof d->pathSrcName, name);
    d->pathSrcType = type;
    d->reqSrcType = throughMover ? (type == NA_SOURCE_SERVER ? 0 : 1) : 0;
    // The type is compared only once the path has been acquired, so a mismatch has to undo that in
    // the else branch.
    if (BorrowTypeMatches(lib, d, devType, throughMover)) {
      if (mm::DriveIsAvailable(d, 0, nullptr) == 1) {
        MoveToEnd(lib, d);
        // While this count is above zero, MmsAcquireDrive waits without a limit. MmsReleaseDrive
        // does not lower it, so a borrowed drive must go back through MmsReturnDrive.
        lib->borrowedDrives += 1;
        d->state = MMS_DRIVE_RESERVED;
        d->inUse = 1;
        return d;
      }
      if (d->polled == 0) mm::MmsReleaseDrivePath(d, d->pathSrcName, d->pathSrcType, 1, throughMover ? 1 : 0, 0);
      // Probes of the later drives that were never checked.
      for (MmsDriveDesc* p = d->next; p != nullptr; p = p->next) {
        if (p->state != MMS_DRIVE_UNKNOWN || p->online == 0 || p->polled != 0 || p->descState != 0) continue;
        char probe[mm::MMS_SOURCE_NAME_SIZE];
        StrCopyCut(probe, sizeof probe, MMS_LOCAL_SERVER);
        int probeType = NA_SOURCE_SERVER, probeDevType = 0;
        if (mm::MmsAcquireDrivePath(nullptr, p, probe, &probeType, &probeDevType, 1, throughMover ? 1 : 0) != 0)
          continue;
        StrCopyCut(p->pathSrcName, sizeof p->pathSrcName, MMS_LOCAL_SERVER);
        p->pathSrcType = NA_SOURCE_SERVER;
        mm::DriveIsAvailable(p, 0, nullptr);
        if (p->polled == 0) mm::MmsReleaseDrivePath(p, p->pathSrcName, p->pathSrcType, 1, throughMover ? 1 : 0, 0);
      }
    } else {
      const std::string pathSource = std::strncmp(name, MMS_LOCAL_SERVER, 16) == 0 ? own : std::string(name);
      const std::string device = d->device;
      // Another neighbour call made without the mutex; the names it needs were copied into strings
      // while the mutex was held.
      MmsUnlockMutex();
      n.resetInUse(pathSource.c_str(), drive.c_str(), library.c_str(), type, NA_DEST_DRIVE, device.c_str());
      MmsLockMutex();
      if (throughMover) mm::MmsReleaseDrivePath(d, d->pathSrcName, d->pathSrcType, 0, 1, 0);
    }
  }
  return nullptr;
}

}  // namespace

// The wait argument is ignored: if neither search finds a drive, the call returns 155 instead of
// waiting for one to come back.
int MmsBorrowDrive(MmsLibDesc* lib, int /*wait*/, int devType, int specific, uint16_t element, MmsDriveDesc** out) {
  if (out != nullptr) *out = nullptr;
  if (lib == nullptr || out == nullptr || MmsGetGlobals() == nullptr) return 155;
  MmsLockMutex();
  if (lib->online == 0) {
    MmsUnlockMutex();
    return 173;
  }
  const std::string library = lib->name;
  int rc = MmsAcquireDriveList(library.c_str());
  if (rc != 0) {
    MmsUnlockMutex();
    OUT_DIAG("Unable to acquire drive list for library %s.~", library.c_str());
    return rc;
  }
  // A drive reached directly from this server is preferred; data movers are searched only when
  // there is none.
  MmsDriveDesc* d = SearchBorrow(lib, devType, specific, element, false);
  if (d == nullptr) d = SearchBorrow(lib, devType, specific, element, true);
  MmsReleaseDriveList(library.c_str());
  MmsUnlockMutex();
  if (d == nullptr) return 155;
  *out = d;
  return 0;
}

// The counterpart of MmsBorrowDrive. Unlike MmsReleaseDrive it lowers the library's borrowed
// count, and it does so under the mutex, so a woken mount request sees the new value.
void MmsReturnDrive(MmsDriveDesc* d) {
  if (d == nullptr || MmsGetGlobals() == nullptr) return;
  PvrCloseDrive(d);
  MmsLockMutex();
  d->allocatedTo[0] = '\0';
  if (d->state == MMS_DRIVE_RESERVED) d->state = MMS_DRIVE_EMPTY;
  d->inUse = 0;
  if (d->library != nullptr && d->library->borrowedDrives > 0) d->library->borrowedDrives -= 1;
  mm::MmsReleaseDrivePath(d, d->pathSrcName, d->pathSrcType, 1, 1, 0);
  if (d->library != nullptr) pkBroadcastCondition(&d->library->driveAvailable);
  MmsUnlockMutex();
  // The agent is notified after the mutex is released, so the call cannot hold up other users of
  // the drives.
  ssNotifyMPAgent();
}

// ---------------------------------------------------------------------------
// Counting drives for a mount point
// ---------------------------------------------------------------------------

namespace {

// Counts with the mark held; with `reorder` the drives that are not usable
// move to the end of the list. 0, or 172 after nine rounds with updates
// pending (the mark held again).
int CountDrives(MmsLibDesc* lib, int devType, const Source& source, int* usable, int* polled, bool reorder) {
  const int wanted = PvrConvertIfOpenFormat(devType);
  const std::string library = lib->name;
  int retries = 0;
  for (;;) {
    // Counting starts only after a full pass finds no drive with an update pending. Each wait
    // gives up the mark, so the search begins again from the head.
    MmsDriveDesc* pending = nullptr;
    for (MmsDriveDesc* d = lib->driveHead; d != nullptr && pending == nullptr; d = d->next)
      if (d->updateCount > 0) pending = d;
    if (pending == nullptr) break;
    MmsReleaseDriveList(library.c_str());
    retries += 1;
    if (retries >= kMaxUpdateRetries) {
      // The mark is taken again before leaving, because the callers expect to hold it on this path
      // too.
      MmsAcquireDriveList(library.c_str());
      return 172;
    }
    const std::string drive = pending->name;
    for (;;) {
      // The drive is looked up by name after each wake-up, since it may have been deleted
      // meanwhile; a drive that is gone ends the wait just as a finished update does.
      MmsDriveDesc* still = MmsFindDriveDesc(library.c_str(), drive.c_str());
      if (still == nullptr || still->updateCount == 0) break;
      pkWaitCondition(&lib->driveAvailable, Mutex());
    }
    if (MmsAcquireDriveList(library.c_str()) != 0) return 0;
  }
  int count = 0, timed = 0, untilAvailable = 0;
  // Reordering appends drives behind the old tail, so the walk must stop at the tail seen at the
  // start or it would visit moved drives again without end. With A B C and B unusable the list
  // becomes A C B, and the walk ends after C.
  MmsDriveDesc* tail = lib->driveTail;
  MmsDriveDesc* d = lib->driveHead;
  while (d != nullptr) {
    MmsDriveDesc* next = d->next;
    const bool wasTail = d == tail;
    bool ok = false;
    // A drive being deleted is in neither count, but with `reorder` it still moves to the end.
    if (d->descState != 2) {
      if (d->polled != 0) {
        if (d->pollTimedWait != 0) timed += 1;
        else untilAvailable += 1;
      } else if (d->online != 0 && HasPath(d, source)) {
        // A remote drive needs only a path; for the others the device type of the path must fit
        // the request as well.
        ok = d->remoteDrive != 0 || DevTypeMatches(d->pathDevType, wanted);
      }
    }
    if (ok) count += 1;
    else if (reorder) MoveToEnd(lib, d);
    if (wasTail) break;
    d = next;
  }
  *usable = count;
  *polled = timed + untilAvailable;
  return 0;
}

}  // namespace

int MmsCheckAvailableDrives(const char* library, int devType, int* count, int* polled,
                            const PvrRemoteSource* remoteSource) {
  int localPolled = 0;
  // The polled count is optional and goes to a local when not wanted, while a null `count` is
  // refused below.
  if (polled == nullptr) polled = &localPolled;
  if (count != nullptr) *count = 0;
  *polled = 0;
  if (library == nullptr || count == nullptr || MmsGetGlobals() == nullptr) return MMS_RC_NO_LIBRARY;
  const Source source = FromRemote(remoteSource);
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(library, 0);
  if (lib == nullptr) {
    MmsUnlockMutex();
    return MMS_RC_NO_LIBRARY;
  }
  if (lib->changeState == MMS_LIB_BEING_DELETED) {
    MmsUnlockMutex();
    return MMS_RC_LIB_DELETING;
  }
  int rc = 0;
  // If the mark cannot be had, the call returns 0 with both counts at zero. The list order is left
  // as it is, since this is only a query.
  if (MmsAcquireDriveList(library) == 0) {
    rc = CountDrives(lib, devType, source, count, polled, false);
    MmsReleaseDriveList(library);
  }
  MmsUnlockMutex();
  return rc;
}

// The device layer asks without the mutex: it is taken here and released
// on return; the drive-list mark stays held on every outcome but a library
// that is not there (the caller's MmsReleaseDriveList then finds nothing).
int MmsCheckDrivesForMP(const char* library, int devType, int* usable, int* polled,
                        const PvrRemoteSource* remoteSource) {
  int localPolled = 0;
  if (polled == nullptr) polled = &localPolled;
  if (usable != nullptr) *usable = 0;
  *polled = 0;
  if (library == nullptr || usable == nullptr || MmsGetGlobals() == nullptr) return MMS_RC_NO_LIBRARY;
  const Source source = FromRemote(remoteSource);
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(library, 1);
  if (lib == nullptr) {
    MmsUnlockMutex();
    return MMS_RC_NO_LIBRARY;
  }
  int rc = MmsAcquireDriveList(library);
  // Afterwards the usable drives stand at the head of the list in their former order, with polled
  // and unsuitable ones behind them. The caller still holds the mark, which keeps that order for
  // its next step.
  if (rc == 0) rc = CountDrives(lib, devType, source, usable, polled, true);
  MmsUnlockMutex();
  return rc;
}
