// SHOW DEVCLASS, SHOW MP and SHOW PVRV: the device layer's records for the
// service engineer. The lines are collected under the PVRV mutex and written
// after it is released, so a slow reader of the output holds up no mount.
// Other SHOW objects go to media management. See devadmin/README.md ("SHOW").
#include <cstdarg>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "device/pvr.h"
#include "devadmin/devadmin.h"
#include "device/pvr_locks.h"
#include "device/pvr_platform.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "library/mm.h"

namespace {

// Holds the formatted lines in memory so that pvrShow can collect them under its locks and write
// them later. Each entry is a copy of the text, so nothing in it points into a device record once
// the locks are gone.
struct Lines {
  std::vector<std::string> text;
  // The format attribute counts the hidden this pointer as argument 1, hence 2 and 3 here. A line
  // over 8191 characters is cut.
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char buffer[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    text.emplace_back(buffer);
  }
};

std::string U64(HiLo64 v) {
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  // With hi = 1 and lo = 0 the result is 4294967296.
  return std::to_string((static_cast<uint64_t>(v.hi) << 32) | static_cast<uint64_t>(v.lo));
}

// Reads the class fields directly and takes no lock itself: pvrShow holds the PVRV mutex around
// each call.
void ShowClass(Lines& l, const pvrClassDesc* c) {
  l.Add("~Device Class %s (%d) at %p:~", c->name, static_cast<int>(c->classId), static_cast<const void*>(c));
  l.Add("  next=%p, prev=%p, ~", static_cast<void*>(c->next), static_cast<void*>(c->prev));
  l.Add("  mpAlloc=%d, mpTableSize=%d, mpTable=%p,~", static_cast<int>(c->mpCount), static_cast<int>(c->mpTableSize),
        static_cast<void*>(c->mpTable));
  l.Add("  mpReserved=%d, mpOpen=%d, mpOpening=%d,~", static_cast<int>(c->statusCount[MP_RESERVED]),
        static_cast<int>(c->statusCount[MP_OPEN]), static_cast<int>(c->statusCount[MP_OPENING]));
  l.Add("  mpIdle=%d, mpDismounting=%d, mpDismounted=%d,~", static_cast<int>(c->statusCount[MP_IDLE]),
        static_cast<int>(c->dismountingCount), static_cast<int>(c->dismountedCount));
  l.Add("  mpDismountFailures=%d, mpWaitingOtherMp=%d, Sync Dismount=%d,~",
        static_cast<int>(c->statusCount[MP_IDLE_DISMOUNT_FAILED]),
        static_cast<int>(c->statusCount[MP_WAITING_FOR_DISMOUNT]), static_cast<int>(c->syncDismounts));
  l.Add("  estCapacity=%s, maxCapacity=%s,~", U64(c->estCapacity).c_str(), U64(c->maxCapacity).c_str());
  l.Add("  mountRet=%d, mountLimit=%d, mountWait=%d,~", static_cast<int>(c->mountRetention),
        static_cast<int>(c->mountLimit), static_cast<int>(c->mountWait));
  // Format 0 has no entry to look up and is shown as DRIVE; other values have the text replaced by
  // the list for the device type.
  char formats[512] = "DRIVE";
  if (c->format != 0) MmsDevSupFormatList(c->devType, static_cast<uint32_t>(c->format), formats, sizeof formats);
  l.Add("  devType=%s, format=%s, library=<%s>,~", PvrDevTypeString(c->devType), formats, c->library);
  // Put together in a string because the drive letter and the two-sided flag appear only when
  // their queries ask for them. It is then added through "%s", so a percent sign in a directory
  // name stays plain text.
  std::string last = std::string("  dir=<") + c->directory + ">";
  if (PvrShowDriveOnClassQuery() != 0) last += std::string(", drive=<") + c->driveLetter + ">";
  if (PvrShowTwoSidedOnClassQuery() != 0) last += ", twosided=" + std::to_string(c->twoSided);
  l.Add("%s~", last.c_str());
}

// Called with the PVRV mutex and the shared latch of the owning class held, which pvrShow takes
// before it walks the table.
void ShowMountPoint(Lines& l, const pvrMountDesc* mp) {
  PkTime now{};
  pkGetTime(&now);
  int64_t ms = pkSubTime(&now, &mp->lastUsed);
  // A lastUsed later than the time just read would give a negative span; it is shown as zero.
  if (ms < 0) ms = 0;
  int priority = 0;
  pvrGetPriority(mp, &priority);
  l.Add("~Mount Point %d at %p:~", static_cast<int>(mp->mpId), static_cast<const void*>(mp));
  l.Add("  mpExtP=%p, classP=%p, agentP=%p,~", mp->volume, static_cast<void*>(mp->devClass),
        static_cast<void*>(mp->agent));
  l.Add("  status=%s, use=%s, reuse=%s, priority=%d, mutualCount=%d,~", MpStatusString(mp->status),
        MpUseString(mp->mpUse), MpReuseString(mp->reuse), priority, static_cast<int>(mp->waiters));
  // The parts come from milliseconds: 3725000 gives 3725000 / 3600000 = 1 hour, 62 % 60 = 2
  // minutes and 3725 % 60 = 5 seconds, shown as 01:02:05. Hours are not wrapped at 24.
  l.Add("  dismount=%d, abortIO=%d, elapsed time=%.2d:%.2d:%.2d,~", static_cast<int>(mp->dismount),
        static_cast<int>(mp->forceDismount), static_cast<int>(ms / 3600000), static_cast<int>((ms / 60000) % 60),
        static_cast<int>((ms / 1000) % 60));
  std::string line = std::string("  status=") + MpStatusString(mp->status) +
                     ", sharedRequest=" + std::to_string(mp->sharedLibDrive);
  const int s = mp->status;
  // Volume name and side are shown just for these four states; in the others, such as Reserved or
  // Opening, the line goes without them.
  if (s == MP_IDLE || s == MP_OPEN || s == MP_DISMOUNTING || s == MP_IDLE_DISMOUNT_FAILED) {
    char volume[4200];
    std::snprintf(volume, sizeof volume, ",~  volNameLen=%d, volName=<%s>, side=%d", static_cast<int>(mp->volNameLen),
                  mp->volName, static_cast<int>(mp->side));
    line += volume;
  }
  // These two states are also in the list above, so the dismount details follow the volume fields.
  // Both branches end the line with their own "~".
  if (s == MP_DISMOUNTING || s == MP_IDLE_DISMOUNT_FAILED) {
    char tail[200];
    std::snprintf(tail, sizeof tail, ",~  dismountFailures=%d, dismountRC=%d, dismountWaiters=%d~",
                  static_cast<int>(mp->dismountRetries), static_cast<int>(mp->dismountRc),
                  static_cast<int>(mp->waiters));
    line += tail;
  } else {
    line += "~";
  }
  l.Add("%s", line.c_str());
}

// The lines as written: "~" ends a line.
void Write(OutputStream* out, const Lines& l) {
  // Taken by value on purpose: the "~" replacement works on a copy and leaves the collected lines
  // unchanged.
  for (std::string t : l.text) {
    for (char& ch : t)
      if (ch == '~') ch = '\n';
    outPrintf(out, "%s", t.c_str());
  }
}

}  // namespace

// The three string functions return literals, which need no freeing, and answer "?" for an unknown
// code, so callers can hand the result to "%s" without a null check.
const char* MpUseString(int use) {
  switch (use) {
    case MPUSE_BITFILE: return "BitFile";
    case MPUSE_DBBACKUP: return "DbBackup";
    case MPUSE_LOGARCHIVE: return "LogArchive";
    case MPUSE_IMPORTEXPORT: return "Import/Export";
    case MPUSE_DUMPLOADDB: return "DumpDb/LoadDb";
    case MPUSE_RPF: return "RPF";
    case MPUSE_DBSNAPSHOT: return "DbSnapshot";
    case MPUSE_RPFS: return "RPFS";
    case MPUSE_OBJECTSET: return "ObjectSet";
    case MPUSE_BITFILE_NBH: return "BitFile_NBH";
    default: return "?";
  }
}

const char* MpReuseString(int reuse) { return reuse == 0 ? "Keep" : reuse == 1 ? "Remove" : "?"; }

const char* MpStatusString(int status) {
  switch (status) {
    case MP_RESERVED: return "Reserved";
    case MP_WAITING_FOR_DISMOUNT: return "Waiting for volume dismount";
    case MP_OPEN: return "Open";
    case MP_OPENING: return "Opening";
    case MP_IDLE: return "Idle";
    case MP_IDLE_DISMOUNT_FAILED: return "Dismount Failure";
    case MP_DISMOUNTED: return "Dismounted";
    case MP_DISMOUNTING: return "Dismounting";
    default: return "?";
  }
}

// Returns -1 when there is no object to look at, 0 when the object was shown here, and otherwise
// what MmsShow answers. ShowCommand turns any nonzero result into "not mine".
int pvrShow(admCmdDesc* command, int* rc) {
  if (command == nullptr || command->tokenCount < 2) return -1;
  std::string object = command->tokens[1] != nullptr ? command->tokens[1] : "";
  for (char& ch : object) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The three tests exclude each other in this order, so at most one flag is set and the last else
  // branch below can only mean MP.
  const bool devclass = Abbrev(object.c_str(), "DEVCLASS", 5) != 0;
  const bool mp = !devclass && Abbrev(object.c_str(), "MP", 2) != 0;
  const bool vars = !devclass && !mp && Abbrev(object.c_str(), "PVRV", 4) != 0;
  if (!devclass && !mp && !vars) return MmsShow(command, rc);
  *rc = 0;
  // Declared outside the locked block: the lock ends with that block, while the lines must live on
  // until Write.
  Lines l;
  PVRV* v = pvrVars();
  if (v != nullptr) {
    pvr::VarsLock lock;
    if (vars) {
      l.Add("PVR Global Variables (address %p):~", static_cast<void*>(v));
      l.Add("  any Idle Mount Points = %d, classList=%p~", static_cast<int>(v->anyIdleMps),
            static_cast<void*>(v->classList));
      l.Add("  writeErrVolList=(%p,%p):~", static_cast<void*>(v->writeErrHead), static_cast<void*>(v->writeErrTail));
      if (v->writeErrHead == nullptr) l.Add("    *NONE*~");
      for (PvrWriteErrEntry* e = v->writeErrHead; e != nullptr; e = e->next) l.Add("    vol=%s~", e->volName);
    } else if (devclass) {
      for (pvrClassDesc* c = v->classList; c != nullptr; c = c->next) ShowClass(l, c);
    } else {
      for (pvrClassDesc* c = v->classList; c != nullptr; c = c->next) {
        // Classes without mount points are left out altogether, so when no class has any, the list
        // stays empty and the "none allocated" line appears.
        if (c->mpCount <= 0) continue;
        // The order is the PVRV mutex first, then the class latch. The latch is released by hand,
        // so an early exit added to this stretch would have to call Unlatch too.
        pvr::LatchShared(c);
        ShowClass(l, c);
        // Walks the whole table size and not mpCount, because used slots need not be adjacent: two
        // mount points may sit in slots 0 and 5.
        for (int i = 0; i < c->mpTableSize; ++i)
          if (c->mpTable != nullptr && c->mpTable[i] != nullptr) ShowMountPoint(l, c->mpTable[i]);
        pvr::Unlatch(c);
      }
    }
  }
  if (devclass && l.text.empty()) l.Add("No PVR device classes are defined.~");
  if (mp && l.text.empty()) l.Add("No mount points are allocated.~");
  Write(command->outputStream, l);
  return 0;
}
