// SHOW of media management, reached from the device layer's SHOW for the
// objects it does not know (the global block, operator requests, libraries
// and drives, the library inventory, the slot table of a SCSI library, the
// cleaning mark of a drive and the WORM-label repair), and the rewrite of the
// device configuration files after a library process changed what they
// hold. Listings are collected under the media-management mutex and written
// after it is released, so a slow reader of the output holds up no mount.
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "library/ext_lib.h"
#include "library/mm.h"
#include "library/mm_int.h"
#include "library/mms_cmd.h"
#include "library/scsi_int.h"
#include "san/na.h"
#include "storage/ss.h"
#include "table/tb.h"

namespace {

constexpr const char* kInventory = "MMS.Lib.Inventory";

// Collects the output in pieces so that a listing can be built while a mutex is held and written
// later. A text need not be a whole line, and one text may hold several lines. An entry can also
// be replaced by its index before writing, which ShowLibraries relies on.
struct Lines {
  std::vector<std::string> text;
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    // Bounds one formatted text at 8399 characters plus the terminator; vsnprintf cuts anything
    // longer, so a text has to stay below that to keep its closing "~".
    char buffer[8400];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    text.emplace_back(buffer);
  }
};

// The lines as written, one text each: "~" ends a line.
void Write(OutputStream* out, const Lines& l) {
  // The texts are joined before splitting because line ends need not match text ends: a line may
  // start in one entry and finish in the next. Two tildes in a row give an empty line, which is
  // how the listings make blank lines.
  std::string all;
  for (const std::string& t : l.text) all += t;
  size_t start = 0;
  for (size_t end = all.find('~'); end != std::string::npos; end = all.find('~', start)) {
    // The text goes through "%s" because names and labels in it may contain percent signs, which
    // must not be read as a format.
    outPrintf(out, "%s", all.substr(start, end - start).c_str());
    start = end + 1;
  }
  // A last piece without a closing "~" is still written as a line of its own.
  if (start < all.size()) outPrintf(out, "%s", all.substr(start).c_str());
}

// Folds only ASCII a to z, independent of locale, and turns a null word into an empty string, so
// callers can test for a missing operand with empty().
std::string Upper(const char* word) {
  std::string s = word != nullptr ? word : "";
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Converts an object pointer to the void pointer that "%p" requires, since a variadic call does no
// such conversion itself.
const void* P(const void* p) { return p; }

// ---------------------------------------------------------------------------
// MMSV, REQUEST, POLL, REMINDER
// ---------------------------------------------------------------------------

enum class ReqList { Requests, Polls, Reminders };

// A request carries a separate link for each of the three lists, so it can be on several at once.
// A walk has to follow the link of the list whose head it started from.
OpRequest* NextOn(const OpRequest* op, ReqList list) {
  return list == ReqList::Requests ? op->next : list == ReqList::Polls ? op->pollNext : op->remNext;
}

// Formats one request as it stands on the given list; the list matters only for which successor is
// shown. It follows pointers into the shared list, so the caller holds the media-management mutex.
void ShowRequest(Lines& l, const OpRequest* op, ReqList list) {
  PkTime now{};
  pkGetTime(&now);
  int64_t ms = pkSubTime(&now, &op->startTime);
  // A clock set back since the request started would give a negative time; it is shown as zero.
  if (ms < 0) ms = 0;
  const OpRequest* next = NextOn(op, list);
  const char* volume = op->volume != nullptr ? op->volume : "";
  // Tells the end of the list, "*NONE*", from a successor that has no volume name, which is shown
  // as empty.
  const char* nextVolume = next == nullptr ? "*NONE*" : next->volume != nullptr ? next->volume : "";
  l.Add("OpRequest at %p for %s volume %s:~  next=%p (%s), reqNum=%.3d, type=%d, mode=%s,~", P(op),
        PvrDevTypeString(op->devType), volume, P(next), nextVolume, static_cast<int>(op->reqNum),
        static_cast<int>(op->type), PvrMpModeString(op->mode));
  l.Add("  cancelled=%d, complete=%d, replied=%d, rc=%d,~", static_cast<int>(op->cancelled),
        static_cast<int>(op->complete), static_cast<int>(op->replied), static_cast<int>(op->rc));
  // The milliseconds are split into hours, minutes and seconds: 3725000 gives 1 hour, 62 % 60 = 2
  // minutes and 3725 % 60 = 5 seconds, shown as 01:02:05. Hours are not wrapped at 24, so a long
  // wait keeps counting up.
  l.Add("  mountWait=%d, elapsed time=%.2d:%.2d:%.2d~  labelPrompt=%30s~", static_cast<int>(op->mountWait),
        static_cast<int>(ms / 3600000), static_cast<int>((ms / 60000) % 60), static_cast<int>((ms / 1000) % 60),
        op->labelPrompt);
}

// Reads the list anchors and counters directly, so MmsShow calls it with the mutex held. The
// volume reservations come through a callback that adds one line for each.
void ShowGlobals(Lines& l, MmsGlobals* g) {
  l.Add("MMS Global Variables (address %p):~  remInterval=%d, pollInterval=%d, nextReqNum=%d,~", P(g),
        static_cast<int>(g->remInterval), static_cast<int>(g->pollInterval), static_cast<int>(g->nextReqNum));
  l.Add("  libList=(%p,%p), opPollList=(%p,%p),~", P(g->libHead), P(g->libTail), P(g->opPollHead),
        P(g->opPollTail));
  l.Add("  opReqList=(%p,%p), opRemList=(%p,%p),~", P(g->opReqHead), P(g->opReqTail), P(g->opRemHead),
        P(g->opRemTail));
  l.Add("  activeVolList=(%p,%p):~", P(g->activeVolList.head), P(g->activeVolList.tail));
  bool any = false;
  mm::MmsListReservations([&](const char* library, const char* volume, int activity) {
    l.Add("    lib=%s, vol=%s, activity=%d~", library, volume, activity);
    any = true;
  });
  // The flag is set inside the callback, because the enumeration's result is not used to tell
  // whether anything was listed.
  if (!any) l.Add("    *NONE*~");
}

// Lists one of the three request lists, or just the entries with a given number. Zero stands for
// "no number given" and lists all entries under a heading with the list anchors; MmsShow passes a
// nonzero number only for REQUEST. The caller holds the mutex for the whole walk.
void ShowRequests(Lines& l, MmsGlobals* g, ReqList list, int number) {
  OpRequest* head = list == ReqList::Requests ? g->opReqHead : list == ReqList::Polls ? g->opPollHead : g->opRemHead;
  OpRequest* tail = list == ReqList::Requests ? g->opReqTail : list == ReqList::Polls ? g->opPollTail : g->opRemTail;
  const char* name = list == ReqList::Requests ? "opReqList" : list == ReqList::Polls ? "opPollList" : "opRemList";
  if (number == 0) l.Add("MMSV->%s: head=%p, tail=%p~", name, P(head), P(tail));
  bool printed = false;
  for (OpRequest* op = head; op != nullptr; op = NextOn(op, list)) {
    if (number != 0 && op->reqNum != number) continue;
    ShowRequest(l, op, list);
    printed = true;
  }
  // Reached with nothing printed either because the number matched no entry or because the list is
  // empty; the message depends on which.
  if (printed) return;
  if (number != 0) l.Add("  Mount request %.3d not found.~", number);
  else if (list == ReqList::Requests) l.Add("  No mount requests are outstanding.~");
  else if (list == ReqList::Polls) l.Add("  No polling requests are active.~");
  else l.Add("  No mount reminders are active.~");
}

// ---------------------------------------------------------------------------
// LIBRARY
// ---------------------------------------------------------------------------

// A drive whose device type is not known yet is shown as REMOTE when its
// path tests good; the path layer is asked after the mutex is released.
struct PathProbe {
  // Index into Lines::text of the "UNKNOWN" line to be replaced. An index stays valid while the
  // vector grows, where a pointer or reference to the entry would not.
  size_t line;
  // The names are copied, not pointed to, because the descriptors they come from may change once
  // the mutex is released.
  std::string library;
  std::string drive;
};

// Device types for which ShowDrive leaves out the log sense counters. A new type that keeps no
// such counters belongs here.
bool NoLogSense(int devType) {
  return devType == DEVTYPE_GENERICTAPE || devType == DEVTYPE_6742 || devType == DEVTYPE_6720 ||
         devType == DEVTYPE_6730 || devType == DEVTYPE_LTO_NATIVE;
}

// Adds all lines for one drive. Sections depend on the device type and on the library type, and an
// unknown device type is queued in probes for ShowLibraries to settle. The caller holds the mutex,
// since the descriptor and its library-specific data are read in place.
void ShowDrive(Lines& l, const MmsLibDesc* lib, const MmsDriveDesc* d, std::vector<PathProbe>* probes) {
  // 0xFFFF marks a device type that has not been determined. Format names and log sense counters
  // depend on the type, so those parts are skipped for such a drive, while the raw capability
  // masks are still shown.
  const bool known = d->devType != 0xFFFF;
  l.Add("    %s:~", d->name);
  if (known) {
    l.Add("      Device Class = %s,~", PvrDevTypeString(d->devType));
  } else {
    // Must come before the Add below: the current size is the index the next text will get. With
    // 12 texts collected, line becomes 12 and "UNKNOWN" is then stored at index 12. The other
    // order would make the later replacement hit the wrong entry.
    probes->push_back(PathProbe{l.text.size(), lib->name, d->name});
    l.Add("      Device Class = UNKNOWN,~");
  }
  char formats[1024];
  l.Add("      RD Capabilities = %.8X,~", d->readFormats);
  if (known) {
    MmsGenerateFormatList(d->devType, d->readFormats, formats, sizeof formats);
    l.Add("      (%s),~", formats);
  }
  l.Add("      WR Capabilities = %.8X,~", d->writeFormats);
  if (known) {
    MmsGenerateFormatList(d->devType, d->writeFormats, formats, sizeof formats);
    l.Add("      (%s),~", formats);
  }
  l.Add("      Drive state: %s, Drive Descriptor state = %s,~", MmsGetDriveStateStr(d->state),
        getDriveDescStateStr(d->descState));
  l.Add("      online = %d, polled = %d,~", static_cast<int>(d->online), static_cast<int>(d->polled));
  l.Add("      Inquiry String = %s,~", d->inquiryString);
  const uint8_t t = d->inquiryDevType;
  // Shows the byte as a character only if it is printable and not a space, so 0x38 appears as 8,
  // while 0x00, 0x20 and 0x7F appear as a question mark. This keeps control bytes out of the
  // output.
  const char inquiryType = t > 0x20 && t < 0x7F ? static_cast<char>(t) : '?';
  l.Add("      Device Type From Inquiry = %c,~", inquiryType);
  if (lib->libType == MMS_LIBTYPE_SHARED || lib->shared != 0)
    l.Add("      allocated to (%s), volume owner is (%s),~", d->allocatedTo, d->ownerVolume);
  if (d->devType == DEVTYPE_6742 || d->devType == DEVTYPE_6720 || d->devType == DEVTYPE_6730 ||
      d->devType == DEVTYPE_LTO_NATIVE)
    l.Add("      priorReadFailed = %d, priorWriteFailed = %d, priorLocateFailed = %d,~",
          static_cast<int>(d->priorReadFailed), static_cast<int>(d->priorWriteFailed),
          static_cast<int>(d->priorLocateFailed));
  // The year is held as an offset from 1900, so 124 prints as 2024. A zero year means no date is
  // set and prints as 0 rather than 1900.
  const PackedDate& o = d->offlineDate;
  l.Add("      update count = %d, checking = %d,~      offline time/date: %02d:%02d:%02d %d/%02d/%02d~",
        static_cast<int>(d->updateCount), static_cast<int>(d->checking), o.hour, o.min, o.sec,
        o.year != 0 ? 1900 + o.year : 0, o.mon, o.day);
  if (lib->libType == MMS_LIBTYPE_MANUAL || lib->libType == MMS_LIBTYPE_SCSI)
    l.Add("      Clean Freq(GB)=%d, Bytes Proc(KB)=%d, needsClean=%d.~", static_cast<int>(d->cleanFreq),
          static_cast<int>(d->bytesProc), static_cast<int>(d->needsClean));
  if (known && !NoLogSense(d->devType)) {
    // The order of the names has to match the order of the counters in readLogSense and
    // writeLogSense, since one index is used for all three. The names are padded to the same width
    // so that the values line up.
    static const char* const kNames[7] = {"corrected errors (no delay)  ", "corrected errors (delay)     ",
                                          "total errors                 ", "corrected errors             ",
                                          "correction algorithm applied ", "total groups processed       ",
                                          "uncorrected errors           "};
    bool any = false;
    // A first pass over both arrays decides whether the heading is needed, so a drive whose
    // counters are all zero gets no empty section.
    for (int i = 0; i < 7; ++i) any = any || d->readLogSense[i] > 0 || d->writeLogSense[i] > 0;
    if (any) {
      l.Add("      Log sense counters last dismount:~");
      for (int i = 0; i < 7; ++i)
        if (d->readLogSense[i] > 0) l.Add("       Read:  %s %d ~", kNames[i], static_cast<int>(d->readLogSense[i]));
      for (int i = 0; i < 7; ++i)
        if (d->writeLogSense[i] > 0) l.Add("       Write: %s %d ~", kNames[i], static_cast<int>(d->writeLogSense[i]));
    }
  }
  l.Add("    %s-specific fields:~", MmsLibTypeString(lib->libType));
  if (lib->libType == MMS_LIBTYPE_SCSI) {
    l.Add("      element=%d~", static_cast<int>(d->element));
    // What libTypeData points to depends on the library type, so the type is tested before each
    // cast. Reading it as the wrong structure would be undefined behaviour.
    const auto* s = static_cast<const mm::scsi::ScsiDriveState*>(d->libTypeData);
    // The loaded volume is shown only when the state exists and records a home slot; otherwise a
    // SCSI drive shows just its element number.
    if (s != nullptr && s->loadedHome != mm::scsi::SCSI_NO_HOME)
      l.Add("      isTwoSided=%d, whichside=%d~      loaded volume home slot=%d~      loaded volume name=%s~~",
            static_cast<int>(s->isTwoSided), static_cast<int>(s->whichSide), static_cast<int>(s->loadedHome),
            s->loadedVolume);
  } else if (lib->libType == MMS_LIBTYPE_EXTERNAL && d->libTypeData != nullptr) {
    // Reached only with the data present. An external library's drive without it falls through to
    // "None", as do drives of the remaining library types.
    const auto* e = static_cast<const ExtDriveInfo*>(d->libTypeData);
    l.Add("      readPipeId=%d~      writePipeId=%d~      chilePipeId=%d~      deletedFlag=%d~      volume name %s~",
          static_cast<int>(e->readFd), static_cast<int>(e->writeFd), static_cast<int>(e->pid),
          static_cast<int>(e->releaseOnDismount), e->volume);
  } else {
    l.Add("      None~");
  }
}

// Shows one library and then its drives through ShowDrive. The caller holds the mutex, because the
// autochanger and drive lists are walked through their own links.
void ShowLibrary(Lines& l, const MmsLibDesc* lib, std::vector<PathProbe>* probes) {
  l.Add("~Library %s (type %s):~  reference count = %d, online = %d, borrowed drives = %d, update count = %d~",
        lib->name, MmsLibTypeString(lib->libType), static_cast<int>(lib->referenceCount),
        static_cast<int>(lib->online), static_cast<int>(lib->borrowedDrives), static_cast<int>(lib->updateCount));
  l.Add("   basicCfgBuilt = %d, libInfoBuild = %d, definingPathToLibrary = %d~", static_cast<int>(lib->basicCfgBuilt),
        static_cast<int>(lib->libInfoBuild), static_cast<int>(lib->definingPathToLibrary));
  l.Add("   addLibPath = %d, driveListBusy = %d~", static_cast<int>(lib->addLibPath),
        static_cast<int>(lib->driveListBusy));
  if (lib->shared != 0) l.Add("  Library is shared.~");
  if (lib->autoLabel != 0)
    l.Add(lib->autoLabelOverwrite != 0 ? "  Library is autolabeling and overwriting existing.~"
                                       : "  Library is autolabeling.~");
  if (lib->libType == MMS_LIBTYPE_EXTERNAL) {
    l.Add(lib->lanFree != 0 ? "  Library is lanfree.~" : "  Library is NOT lanfree.~");
    l.Add(lib->obeyMountRetention != 0 ? "  Mount retention policy in devclass will be honored.~"
                                       : "  Mount retention policy in devclass will be ignored.~");
  }
  l.Add("  library extension at %p~", P(lib->libraryExtension));
  // ACSLS is the one library type for which no autochanger list is shown.
  if (lib->libType != MMS_LIBTYPE_ACSLS) {
    l.Add("  autochanger list:~");
    for (const MmsAutoDesc* a = lib->autoHead; a != nullptr; a = a->next)
      l.Add("    dev=%s, busy=%d, online=%d~", a->dev, static_cast<int>(a->busy), static_cast<int>(a->online));
  }
  l.Add("~  drive list:~");
  for (const MmsDriveDesc* d = lib->driveHead; d != nullptr; d = d->next) ShowDrive(l, lib, d, probes);
}

// Works in two phases. Under the mutex it collects the lines and the list of drives of unknown
// type; after the release it tests the path of each such drive and corrects the collected line. An
// empty name selects every library. It takes the mutex itself, so it must not be called with it
// held.
void ShowLibraries(Lines& l, MmsGlobals* g, const std::string& name) {
  std::vector<PathProbe> probes;
  bool any = false;
  MmsLockMutex();
  l.Add("MMSV->libList: head=%p, tail=%p~", P(g->libHead), P(g->libTail));
  for (const MmsLibDesc* lib = g->libHead; lib != nullptr; lib = lib->next) {
    if (!name.empty() && name != lib->name) continue;
    ShowLibrary(l, lib, &probes);
    any = true;
  }
  // Nothing below may touch a library or drive descriptor; the probes carry their own copies of
  // what is needed.
  MmsUnlockMutex();
  for (const PathProbe& p : probes) {
    char source[65];
    std::snprintf(source, sizeof source, "%s", mm::OwnSourceName().c_str());
    // Set afresh for each probe, because testPath receives their addresses and could leave other
    // values behind.
    int sourceType = NA_SOURCE_SERVER, destType = NA_DEST_DRIVE, online = 0;
    if (mm::Neighbours().testPath(nullptr, p.drive.c_str(), source, p.library.c_str(), &sourceType, &destType, 0,
                                  &online) == 0)
      l.text[p.line] = "      Device Class = REMOTE,~";
  }
  if (any) return;
  if (!name.empty()) l.Add("  Library %s was not found.~", name.c_str());
  else l.Add("  No libraries were found.~");
}

// ---------------------------------------------------------------------------
// CLEANDRIVE, LIBINVENTORY
// ---------------------------------------------------------------------------

void MarkForCleaning(Lines& l, MmsGlobals* g, const std::string& library, const std::string& drive) {
  MmsLockMutex();
  for (MmsLibDesc* lib = g->libHead; lib != nullptr; lib = lib->next) {
    if (library != lib->name) continue;
    for (MmsDriveDesc* d = lib->driveHead; d != nullptr; d = d->next) {
      if (drive != d->name) continue;
      d->needsClean = 1;
      l.Add("  Drive %s in Library %s now needs to be Cleaned.~", d->name, lib->name);
    }
  }
  MmsUnlockMutex();
}

// NULL is shown as -1, which tells an unset column from a stored zero. The same value is the
// fallback passed to tbIntColumn.
int ColumnInt(const ColumnVector& c) { return c.type == TB_COL_NULL ? -1 : tbIntColumn(c, -1); }

// Renders a string column as hex because its content is binary: the bytes 0A and FF become
// "0A.FF.". For a string column, value is the length, so embedded zero bytes are kept. NULL, a
// column of another type or a null pointer gives an empty string.
std::string Bytes(const ColumnVector& c) {
  std::string out;
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return out;
  const auto* p = static_cast<const unsigned char*>(c.pointer);
  // Room for two hex digits, the dot and the terminator.
  char hex[4];
  for (size_t i = 0; i < c.value; ++i) {
    std::snprintf(hex, sizeof hex, "%.2X.", p[i]);
    out += hex;
  }
  return out;
}

// Reads the inventory table in a transaction of its own and needs no in-memory globals, which is
// why MmsShow can call it before checking them. An empty library name lists all rows.
void ShowInventory(Lines& l, const std::string& library) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != TM_OK || t == nullptr) {
    l.Add("Unable to start transaction.~");
    return;
  }
  TableHandle* h = nullptr;
  // Each step runs only if the one before it succeeded, and each failure adds its own message.
  // Keeping this as one chain, without early returns, makes every outcome reach the tmAbort at the
  // end.
  if (MmsLockUniverse(t, 3) != 0) {
    l.Add("Unable to lock MMS universe.~");
  } else if (tbOpen(t, kInventory, &h) != 0) {
    l.Add("Unable to open inventory table.~");
  } else if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    l.Add("Unable to set search bounds.~");
  } else {
    bool any = false;
    char buffer[TB_ROW_BUFFER_SIZE];
    for (;;) {
      // Declared inside the loop so that each fetch starts with cleared columns and no value
      // carries over from the previous row.
      ColumnVector row[MMS_INV_COLUMNS] = {};
      if (tbFetchNext(h, row, buffer, sizeof buffer) != 0) break;
      const std::string lib = mm::scsi::InvText(row[0]);
      // The search bounds do not narrow the scan by library, so rows of other libraries are
      // fetched and skipped here.
      if (!library.empty() && lib != library) continue;
      const std::string vol = mm::scsi::InvText(row[1]);
      // The space after the "~" is not part of this line: once Write joins the texts it becomes
      // the first character of the data line that follows.
      l.Add("lib=%.*s, vol=%.*s, stat=%d, use=%d, mounts=%d, swap=%d~ ", static_cast<int>(lib.size()), lib.data(),
            static_cast<int>(vol.size()), vol.data(), ColumnInt(row[2]), ColumnInt(row[3]), ColumnInt(row[5]),
            ColumnInt(row[6]));
      l.Add("         data=%s~", Bytes(row[4]).c_str());
      l.Add("        data2=%s~", Bytes(row[7]).c_str());
      any = true;
    }
    if (!any) l.Add("No inventory entries were found.~");
  }
  // The listing only reads, so there is nothing to commit, and aborting ends the transaction on
  // success and failure alike.
  tmAbort(t);
}

// ---------------------------------------------------------------------------
// SLOTS
// ---------------------------------------------------------------------------

// The slot table of a SCSI library as copied under its configuration mutex.
struct SlotCopy {
  std::string product;
  int mountCount = 0;
  std::vector<uint16_t> drives;
  std::vector<uint16_t> transports;
  std::vector<uint16_t> ports;
  std::vector<mm::scsi::ScsiSlotInfo> slots;
};

// Fills the copy in one hold of the configuration mutex, so the counts and arrays belong to the
// same moment. Strings and slot entries are copied by value, leaving no pointer into the
// configuration.
void CopySlots(mm::scsi::ScsiLibConfig* c, SlotCopy* copy) {
  pkAcquireMutex(&c->mutex);
  if (c->libInfo != nullptr && c->libInfo->product != nullptr) copy->product = c->libInfo->product;
  copy->mountCount = c->mountCount;
  // The array pointer is tested along with the count, so an array not yet allocated gives an empty
  // list even if its count is set. The transports and ports below are handled the same way.
  for (int i = 0; c->drives != nullptr && i < c->driveCount; ++i) copy->drives.push_back(c->drives[i].elem);
  for (int i = 0; c->transports != nullptr && i < c->transportCount; ++i) copy->transports.push_back(c->transports[i]);
  for (int i = 0; c->ports != nullptr && i < c->portCount; ++i) copy->ports.push_back(c->ports[i].elem);
  if (c->slotInfo != nullptr && c->slotCount > 0) copy->slots.assign(c->slotInfo, c->slotInfo + c->slotCount);
  pkReleaseMutex(&c->mutex);
}

// One open attempt: the changer is only named, and a busy one is not waited
// for.
int OpenOnce(MmsAutoDesc* a) {
  int descriptor = -1;
  if (PvrOpenAutoDevice(a, 1, 0, &descriptor) != 0) return mm::scsi::SCSI_RC_DEVICE_ERROR;
  a->handle = descriptor;
  return 0;
}

void ShowSlots(Lines& l, admCmdDesc* command) {
  // The library name is required here, unlike in the other listings where leaving it out selects
  // everything. The check also guards the read of tokens[2] below.
  if (command->tokenCount != 3) {
    l.Add("Wrong number of parameters.~");
    l.Add("Usage: SHOW SLOT libname~");
    return;
  }
  const std::string name = Upper(command->tokens[2]);
  l.Add("PVR slot information for library %s.~", name.c_str());
  int32_t libType = -1;
  MmsLibDesc* lib = nullptr;
  // On success the lookup hands back the library with a reference held. Every path after this
  // point has to reach MmsReleaseLibRef at the end, so the later checks use branches instead of
  // returns.
  if (FindLibType(name.c_str(), &libType, &lib) != 0 || lib == nullptr) {
    l.Add("Invalid library name %s ~", name.c_str());
    return;
  }
  MmsLockMutex();
  // Both flags are read in one hold of the mutex, so they are consistent with each other. The
  // result is kept because the mutex is not held while the listing is built.
  const bool built = lib->basicCfgBuilt != 0 && lib->libInfoBuild != 0;
  MmsUnlockMutex();
  mm::scsi::ScsiLibConfig* c = mm::scsi::Config(lib);
  if (!built) {
    l.Add("No library information for library name %s ~", name.c_str());
  } else if (libType != MMS_LIBTYPE_SCSI || c == nullptr) {
    l.Add("Library not SCSI.~");
  } else {
    SlotCopy s;
    // The configuration mutex is already free again when this returns, so it is not held across
    // the device open further down.
    CopySlots(c, &s);
    l.Add("Library          : %s ~", lib->name);
    l.Add("Product Id       : %s ~", s.product.c_str());
    l.Add("Support module   : %d ~~", 0);
    l.Add("Mount count      : %d ~~", s.mountCount);
    l.Add("Drives           : %d ~", static_cast<int>(s.drives.size()));
    l.Add("Slots            : %d ~", static_cast<int>(s.slots.size()));
    l.Add("Changers         : %d ~", static_cast<int>(s.transports.size()));
    l.Add("Import/Exports   : %d ~~", static_cast<int>(s.ports.size()));
    MmsAutoDesc* a = nullptr;
    // The changer is acquired only to name its device and given back at once through
    // CloseAutoDevice, which undoes what OpenOnce did.
    if (MmsAcquireAuto(lib, 0, OpenOnce, &a) == 0 && a != nullptr) {
      l.Add("Device           : %s ~~", a->dev);
      MmsReleaseAuto(a, mm::scsi::CloseAutoDevice);
    } else {
      l.Add("Library %s is busy.~", lib->name);
    }
    for (size_t i = 0; i < s.drives.size(); ++i)
      l.Add("Drive   %d, element %d ~", static_cast<int>(i), static_cast<int>(s.drives[i]));
    l.Add("~");
    for (size_t i = 0; i < s.transports.size(); ++i)
      l.Add("Changer %d, element %d ~", static_cast<int>(i), static_cast<int>(s.transports[i]));
    l.Add("~");
    for (size_t i = 0; i < s.ports.size(); ++i)
      l.Add("ImpExp %d, element number %d ~", static_cast<int>(i), static_cast<int>(s.ports[i]));
    // The starting values lie outside the expected element range on opposite sides, so the first
    // slot sets both. Slots with elements 1000, 1001 and 1005 end in the range 1000 - 1005.
    int low = 1000000000, high = 0;
    for (size_t i = 0; i < s.slots.size(); ++i) {
      const mm::scsi::ScsiSlotInfo& slot = s.slots[i];
      if (slot.elem < low) low = slot.elem;
      if (slot.elem > high) high = slot.elem;
      // Placed after the range update, so empty slots count towards the element range but get no
      // line of their own. The slot index printed is the position in the table, so gaps in the
      // numbering mark empty slots.
      if (slot.useCode == mm::scsi::USE_EMPTY) continue;
      // A barcode may fill its whole field with no terminator, so its length is limited to the
      // field size.
      const std::string barcode(slot.barcode, strnlen(slot.barcode, sizeof slot.barcode));
      l.Add("Slot %d, status %s, element number %d, barcode %s, barcode value <%s>~", static_cast<int>(i),
            mm::scsi::UseCodeName(slot.useCode), static_cast<int>(slot.elem),
            slot.barcodeState != 0 ? "present" : "not present", barcode.c_str());
    }
    l.Add("~");
    l.Add("slot element range %d - %d ~", low, high);
  }
  MmsReleaseLibRef(lib);
}

}  // namespace

const char* getDriveDescStateStr(int state) {
  switch (state) {
    case 0: return "NO PENDING CHANGES";
    case 1: return "PENDING DRIVE UPDATE CHANGES";
    case 2: return "PENDING DRIVE DELETE CHANGES";
    default: return "UNKNOWN";
  }
}

// The device type is first passed through PvrConvertIfOpenFormat, so the mask is interpreted for
// the converted type rather than the one stored in the drive. ShowDrive uses it for both the read
// and the write mask.
void MmsGenerateFormatList(int devType, uint32_t mask, char* text, size_t size) {
  MmsDevSupFormatList(PvrConvertIfOpenFormat(devType), mask, text, size);
}

// Entry point for the objects listed here. A return of -1 means the object word is not one of
// them, with rc left untouched, so the caller can treat it as unknown. Once a word is recognised
// the return is 0 and rc is 0, and problems met later appear only as text in the listing.
int MmsShow(admCmdDesc* command, int* rc) {
  if (command == nullptr || command->tokenCount < 2 || command->tokens[1] == nullptr) return -1;
  const std::string object = Upper(command->tokens[1]);
  const char* word = object.c_str();
  enum { MMSV, REQUEST, POLL, REMINDER, LIBRARY, CLEANDRIVE, LIBINVENTORY, SLOTS, FIXWORMLABELS, NONE } which = NONE;
  // The number is the shortest abbreviation accepted: LIB selects LIBRARY, while LIBINVENTORY
  // needs at least LIBINV. CLEANDRIVE and FIXWORMLABELS, which change something instead of listing
  // it, must be spelled out in full.
  if (Abbrev(word, "MMSV", 4) != 0) which = MMSV;
  else if (Abbrev(word, "REQUEST", 3) != 0) which = REQUEST;
  else if (Abbrev(word, "POLL", 4) != 0) which = POLL;
  else if (Abbrev(word, "REMINDER", 6) != 0) which = REMINDER;
  else if (Abbrev(word, "LIBRARY", 3) != 0) which = LIBRARY;
  else if (Abbrev(word, "CLEANDRIVE", 10) != 0) which = CLEANDRIVE;
  else if (Abbrev(word, "LIBINVENTORY", 6) != 0) which = LIBINVENTORY;
  else if (Abbrev(word, "SLOTS", 5) != 0) which = SLOTS;
  else if (Abbrev(word, "FIXWORMLABELS", 13) != 0) which = FIXWORMLABELS;
  if (which == NONE) return -1;
  if (rc != nullptr) *rc = 0;
  // Missing operands become empty strings, which the branches below read as "all" or as a missing
  // name, depending on the object.
  const std::string third = command->tokenCount >= 3 ? Upper(command->tokens[2]) : "";
  const std::string fourth = command->tokenCount >= 4 ? Upper(command->tokens[3]) : "";

  // Handled before any lines are collected because the repair gets the output stream itself and
  // writes to it directly.
  if (which == FIXWORMLABELS) {
    if (third.empty()) outPrintf(command->outputStream, "%s", "Library name is required.\n");
    else ScsiFixWormLabel(command->outputStream, third.c_str());
    return 0;
  }
  Lines l;
  MmsGlobals* g = MmsGetGlobals();
  // SLOTS and LIBINVENTORY come before the test of the globals because neither takes them as an
  // argument. The remaining objects need them and produce no output when they are absent.
  if (which == SLOTS) {
    ShowSlots(l, command);
  } else if (which == LIBINVENTORY) {
    ShowInventory(l, third);
  } else if (g == nullptr) {
    // Media management is not started: nothing to list.
  } else if (which == LIBRARY) {
    // This and CLEANDRIVE take the mutex inside the called function, while the last branch takes
    // it here. Locking around these two as well would take it twice.
    ShowLibraries(l, g, third);
  } else if (which == CLEANDRIVE) {
    if (third.empty() || fourth.empty()) l.Add("You must supply Library Name and Drive Name.~");
    else MarkForCleaning(l, g, third, fourth);
  } else {
    int number = 0;
    // An operand that does not start with a number leaves the filter at 0, so all requests are
    // listed. Leading zeros are accepted, so a number copied from a listing as 007 finds request
    // 7.
    if (which == REQUEST && !third.empty() && std::sscanf(third.c_str(), "%d", &number) != 1) number = 0;
    MmsLockMutex();
    if (which == MMSV) ShowGlobals(l, g);
    else ShowRequests(l, g, which == REQUEST ? ReqList::Requests : which == POLL ? ReqList::Polls : ReqList::Reminders,
                      number);
    MmsUnlockMutex();
  }
  // No branch above leaves the mutex held, so slow output here delays no other thread.
  Write(command->outputStream, l);
  return 0;
}

// Runs the rewrite in a transaction of its own. It returns nothing to the caller: a failure to
// begin or end the transaction is reported only as a message.
void MmsRefreshDevconfigFile() {
  tmTxnDesc* transaction = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &transaction) != TM_OK || transaction == nullptr) {
    OUT_DIAG("Error beginning transaction.~");
    return;
  }
  ssRefreshDevconfigFiles(transaction);
  // The identifier is turned into text before tmEnd, because the transaction must not be used once
  // it has ended and both messages below need it.
  char tid[TM_TSN_TEXT_SIZE] = "";
  tmPrtTid(transaction, tid);
  const int ended = tmEnd(transaction);
  // An abort is told apart from other failures to end; only the latter message carries the source
  // position.
  if (ended == TM_ABORTED)
    outMsgf(2183, tid);
  else if (ended != TM_OK)
    outMsgf(107, __FILE__, __LINE__, tid);
}
