// QUERY MEDIA and the media-move services of media management: the test of
// whether a storage-pool volume is eligible for a media move, the in-library
// test of a volume, and the library type lookup. See library/README.md
// ("Media moves").
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/wildcard.h"
#include "library/mm_int.h"
#include "library/mms_cmd.h"
#include "library/mms_media.h"
#include "storage/ss.h"

namespace {

// A volume whose strategy has this value is passed over by MmsChkEligibleVolume before any other
// test is made.
constexpr int kStrategyDisk = 10;
constexpr int kStatusEmpty = 0, kStatusFilling = 1, kStatusFull = 2, kStatusPending = 3;
constexpr int kAccessReadWrite = 0, kAccessReadOnly = 1;
// MmsEndThisVol switches on the plain numbers 209 and 189, so this value and kCheckFailed must
// stay in step with its case labels.
constexpr int kClassNotDefined = 209;
constexpr int kCheckFailed = 189;
constexpr int kOrmLockRefused = 5;
constexpr int kFormatStandard = 1, kFormatDetailed = 2, kFormatMacro = 3, kFormatGui = 4, kFormatCmd = 7;

using mm::cmd::Upper;

bool IsQueryMedia(const char* command) { return Upper(command) == "QUERY MEDIA"; }

// Year 0 marks a date that was never set. Years count from 1900, as Date() shows when it adds 1900
// before printing.
bool Dated(PackedDate d) { return d.year != 0; }

// An unset date loses to a set one, so a volume that was written but never read yields its write
// date. The result is unset only when both inputs are.
PackedDate Later(PackedDate a, PackedDate b) {
  if (!Dated(a)) return b;
  if (!Dated(b)) return a;
  return CmpDate(a, b) >= 0 ? a : b;
}

// A null filter accepts every status. Pending has no flag of its own here, so a pending volume
// passes only through the all flag or a null filter.
bool StatusWanted(int status, const MmsMediaStatus* wanted) {
  if (wanted == nullptr) return true;
  if (status == kStatusEmpty && wanted->empty != 0) return true;
  if (status == kStatusFilling && wanted->filling != 0) return true;
  if (status == kStatusFull && wanted->full != 0) return true;
  return wanted->all != 0;
}

// Whether the volume was last used more than `days` days before today.
bool OldEnough(const VolumeQuery& q, int days) {
  PackedDate lrd = Later(q.lastWriteDate, q.lastReadDate);
  // A volume with neither a read nor a write date has no age to measure, so it fails any day
  // limit.
  if (!Dated(lrd)) return false;
  PackedDate today{};
  LocalDate(&today);
  PackedDate lrdDay = lrd, todayDay = today;
  // The time of day is cleared on both sides so that whole calendar days are compared. Use at
  // 23:50 yesterday counts as one day ago even at 00:10 today.
  lrdDay.hour = lrdDay.min = lrdDay.sec = 0;
  todayDay.hour = todayDay.min = todayDay.sec = 0;
  if (CmpDate(todayDay, lrdDay) <= 0) return false;
  // The comparison is strict. With days = 5, a volume last used on 10 March gives 5 on 15 March
  // and is refused; on 16 March it gives 6 and passes.
  return SubDate(todayDay, lrdDay) > days;
}

// A null or empty pattern places no limit on the location. Otherwise both sides are upper-cased
// first, which makes the wildcard match ignore case.
bool LocationMatches(const char* location, const char* pattern) {
  if (pattern == nullptr || pattern[0] == '\0') return true;
  std::string loc = Upper(location), pat = Upper(pattern);
  return Match(loc.c_str(), static_cast<int>(loc.size()), pat.c_str(), static_cast<int>(pat.size())) != 0;
}

}  // namespace

MmsMediaDesc* MmsInitMoveDescriptor() {
  auto* d = static_cast<MmsMediaDesc*>(PK_ALLOC(sizeof(MmsMediaDesc)));
  if (d == nullptr) {
    outMsgf(132, "mmsmedia", __LINE__, "MOVE MEDIA Descriptor", static_cast<int>(sizeof(MmsMediaDesc)));
    return nullptr;
  }
  // Zero filling matters to MmsFreeMoveDescriptor, which tests the owned pointers for null and may
  // be called when only some of them have been set.
  std::memset(d, 0, sizeof *d);
  pkCreateMutex(&d->mutex);
  return d;
}

// Releases all that the descriptor owns, so callers must not free libAttribs or the other members
// themselves. Null is accepted. The mutex lives inside the descriptor and so has to be destroyed
// before the final PK_FREE.
void MmsFreeMoveDescriptor(MmsMediaDesc* d) {
  if (d == nullptr) return;
  if (d->libAttribs != nullptr) PK_FREE(d->libAttribs);
  // Ends the external library batches that MmsChkIfVolInLib left open on this list for reuse
  // between volumes.
  pvrEndExtBatchLib(d->extBatches);
  if (d->cmdInfo != nullptr) {
    MmsOrmCloseCmdFile(d->cmdInfo);
    PK_FREE(d->cmdInfo);
  }
  if (d->request != nullptr) PK_FREE(d->request);
  if (d->batchNames != nullptr) {
    for (int i = 0; i < MMS_MEDIA_BATCH; ++i)
      if (d->batchNames[i] != nullptr) PK_FREE(d->batchNames[i]);
    PK_FREE(d->batchNames);
  }
  if (d->batchStatus != nullptr) PK_FREE(d->batchStatus);
  MmsOrmFreeSingleStgVolList(&d->single);
  MmsOrmFreeMultiStgVolList(&d->multi);
  pkDestroyMutex(&d->mutex);
  PK_FREE(d);
}

// A library that is not found is no error: the return is 0 with *exists = 0, so callers must test
// both. Each output pointer may be null. On a failure return *libType is left untouched, while
// *exists and *manual are already 0.
int MmsGetLibType(tmTxnDesc* transaction, const char* library, int* exists, int* libType, int* manual) {
  if (exists != nullptr) *exists = 0;
  if (manual != nullptr) *manual = 0;
  if (MmsLockUniverse(transaction, 3) != 0) return MMS_RC_NO_UNIVERSE;
  int found = 0, type = -1;
  int rc = MmsTestLib(transaction, library, &found, &type);
  // The lock covers only the lookup and is released before the result is examined, so the error
  // return does not leave it held.
  MmsUnlockUniverse(transaction);
  if (rc != 0) return MMS_RC_INTERNAL;
  if (exists != nullptr) *exists = found;
  if (libType != nullptr) *libType = type;
  if (manual != nullptr) *manual = found != 0 && type == MMS_LIBTYPE_MANUAL ? 1 : 0;
  return 0;
}

// Sets d->inLibrary and returns 0 when the question could be answered. The caller must have filled
// d->libType and d->libName, because the type selects between asking the library through its call
// vector and looking the volume up with MmsTestLibVolume.
int MmsChkIfVolInLib(tmTxnDesc* transaction, const char* volumeName, PvrDevLibDesc* d,
                     PvrExtLibEntry** batchList) {
  if (d == nullptr || volumeName == nullptr) return MMS_RC_INTERNAL;
  d->inLibrary = 0;
  if (d->libType == MMS_LIBTYPE_EXTERNAL || d->libType == MMS_LIBTYPE_RSM || d->libType == MMS_LIBTYPE_SHARED) {
    const MmsLibCallVector* row = MmsLibRow(d->libType);
    if (row == nullptr || row->QueryVolume == nullptr) return MMS_RC_INTERNAL;
    PvrExtLibEntry* entry = nullptr;
    void* batch = nullptr;
    // A batch already started for this library is used again, so a query over many volumes in one
    // library starts a single batch.
    if (batchList != nullptr && pvrIsExtBatchStartedForThisLib(*batchList, d->libName, &entry) != 0 &&
        entry != nullptr) {
      batch = entry->batch;
    } else {
      if (row->BatchStart != nullptr && row->BatchStart(d->libName, &batch) != 0) {
        OUT_DIAG("Error starting external library batch processing for library %s.\n", d->libName);
        return MMS_RC_INTERNAL;
      }
      // The new batch goes on the caller's list and stays open after this call. If it cannot be
      // recorded there, nothing would end it later, so it is ended here at once.
      if (batchList == nullptr || pvrAddEntryToExtLibList(d->libName, batch, d->libType, batchList) != 0) {
        if (row->BatchEnd != nullptr) row->BatchEnd(d->libName, batch);
        return MMS_RC_NO_MEMORY;
      }
    }
    int result = 0;
    int rc = row->QueryVolume(d->libName, volumeName, batch, &result);
    if (rc == 0) {
      d->inLibrary = result != 0 ? 1 : 0;
      return 0;
    }
    if (rc == MMS_RC_NO_LIBRARY) {
      outMsgf(8409, "CHECKLIB", d->libName);
      return kCheckFailed;
    }
    // These results become kCheckFailed, which MmsQueryMedia reports for the one volume before
    // going on to the next. Other unexpected codes become MMS_RC_INTERNAL, which ends the query.
    if (rc == 155 || rc == 156 || rc == 187) return kCheckFailed;
    return MMS_RC_INTERNAL;
  }
  if (MmsLockUniverse(transaction, 3) != 0) return MMS_RC_NO_UNIVERSE;
  int exists = 0;
  int rc = MmsTestLibVolume(transaction, d->libName, volumeName, &exists, nullptr, nullptr);
  MmsUnlockUniverse(transaction);
  if (rc != 0) return MMS_RC_INTERNAL;
  d->inLibrary = exists != 0 ? 1 : 0;
  return 0;
}

// A return of 0 does not mean eligible: the caller must also look at *skip, which stays 1 until
// every test has passed. Nonzero means a test could not be completed. Tests on the volume record
// come first, so volumes they reject cost no device class or library lookup.
int MmsChkEligibleVolume(tmTxnDesc* transaction, VolumeQuery* q, const MmsMediaStatus* status,
                         const char* location, int whereState, int access, int days, MmsMediaDesc* d,
                         const char* command, int* skip, int* state) {
  *skip = 1;
  *state = 0;
  if (q->strategy == kStrategyDisk) return 0;
  if (!StatusWanted(q->status, status)) return 0;
  // The access filter applies to QUERY MEDIA alone; other commands ignore the argument. There -1
  // accepts any access, 0 and 1 must equal the volume's own, and any other value rejects the
  // volume.
  if (IsQueryMedia(command)) {
    if (access == kAccessReadWrite && q->access != kAccessReadWrite) return 0;
    if (access == kAccessReadOnly && q->access != kAccessReadOnly) return 0;
    if (access != -1 && access != kAccessReadWrite && access != kAccessReadOnly) return 0;
  }
  if (days > 0 && !OldEnough(*q, days)) return 0;
  if (!LocationMatches(q->location, location)) return 0;
  PvrDevLibDesc* a = d->libAttribs;
  if (pvrGetDevClassAttrs(q->className, a) != 0) return kClassNotDefined;
  // A device type without library support has nothing to be moved out of, so the volume is skipped
  // without an error.
  if (pvrDevTypeSupportLibrary(a->devType) == 0) return 0;
  // Volumes with a negative pool id that are not empty have their state looked up separately.
  // States 2 to 6 are skipped; the other states go on to the library test.
  if (q->poolId < 0 && q->status != kStatusEmpty) {
    int cpState = 0;
    int rc = MmsOrmGetCurCpVolState(transaction, q, a, &d->extBatches, &cpState, nullptr);
    if (rc == 30) return MMS_RC_NO_MEMORY;
    if (rc == kOrmLockRefused) return MMS_RC_NO_UNIVERSE;
    if (rc == 37) return MMS_RC_NO_LIBRARY;
    if (rc == 71) return kCheckFailed;
    if (rc != 0) return MMS_RC_INTERNAL;
    if (cpState >= 2 && cpState <= 6) return 0;
  }
  // When the caller has set inLibraryKnown, the lookup is bypassed and a->inLibrary is taken as it
  // stands. MmsQueryMedia clears the flag for each volume, so it looks up every one.
  if (!d->inLibraryKnown) {
    int exists = 0, type = -1, manual = 0;
    int rc = MmsGetLibType(transaction, a->libName, &exists, &type, &manual);
    if (rc != 0) return rc;
    // Must be stored before MmsChkIfVolInLib, which branches on a->libType.
    a->libType = type;
    if (exists == 0) return MMS_RC_NO_LIBRARY;
    if (manual != 0) return MMS_RC_NOT_SUPPORTED;
    rc = MmsChkIfVolInLib(transaction, q->volName, a, &d->extBatches);
    if (rc != 0) return rc;
  }
  const int volState = a->inLibrary != 0 ? MMS_MEDIA_INLIB : MMS_MEDIA_NOTINLIB;
  if (volState == MMS_MEDIA_NOTINLIB && q->moveState == MMS_MEDIA_RELEASED) return 0;
  if (whereState != MMS_MEDIA_ALL && whereState != volState) return 0;
  // An in-library volume loses its location, and for QUERY MEDIA a volume outside loses its
  // library name, so a row shows one or the other. This has to follow LocationMatches, which needs
  // the stored location. Both edits change the caller's structures.
  if (volState == MMS_MEDIA_INLIB) q->location[0] = '\0';
  else if (IsQueryMedia(command)) a->libName[0] = '\0';
  *skip = 0;
  *state = volState;
  return 0;
}

// The update date is the move date, or the last reference date if the volume has no move date. For
// a volume never moved, written on 3 May and read on 7 May, both outputs are 7 May.
void MmsSetMediaDates(const VolumeQuery& q, PackedDate* updDate, PackedDate* lrd) {
  *lrd = Later(q.lastWriteDate, q.lastReadDate);
  *updDate = Dated(q.moveDate) ? q.moveDate : *lrd;
}

namespace {

// Gives the message number of the status word; an unknown status gets the same fallback text as an
// unknown access in AccessText.
int StatusText(int status) {
  switch (status) {
    case kStatusEmpty: return 23414;
    case kStatusFilling: return 23415;
    case kStatusFull: return 23416;
    case kStatusPending: return 23514;
    default: return 23400;
  }
}
// The numeric codes sent in the GUI format differ from the stored ones: stored 0, 1, 2, 3 become
// 4, 3, 2, 5.
int StatusCode(int status) {
  switch (status) {
    case kStatusEmpty: return 4;
    case kStatusFilling: return 3;
    case kStatusFull: return 2;
    case kStatusPending: return 5;
    default: return -9999;
  }
}
int AccessText(int access) {
  static const int kTexts[] = {23408, 23409, 23410, 23458, 23459};
  return access >= 0 && access <= 4 ? kTexts[access] : 23400;
}

void Str(OutputStream* out, int column, const char* text) {
  outTabString(out, column, text, static_cast<int>(std::strlen(text)));
}
// An unset date still has to use up its column, hence the skip call.
void Date(OutputStream* out, int column, PackedDate d) {
  if (!Dated(d)) {
    outTabSkip(out, column);
    return;
  }
  outTabDateTime(out, column, d.year + 1900, d.mon, d.day, d.hour, d.min, d.sec);
}

// The columns here must match, in number and order, the cells Row() writes. The standard table has
// 4, the detailed one 9, and the GUI one 12, which is the detailed set with numeric codes after
// state, status and access.
void BeginTable(OutputStream* out, int format) {
  if (format == kFormatStandard) {
    outBeginTable(out, 4);
    outTabColumn(out, 8, 0, 26527);
    outTabColumn(out, 26, 0, 26530);
    outTabColumn(out, 19, 0, 26533);
    outTabColumn(out, 15, 0, 26535);
    return;
  }
  const bool gui = format == kFormatGui;
  outBeginTable(out, gui ? 12 : 9);
  outTabColumn(out, 30, 0, 26527);
  outTabColumn(out, 30, 0, 26530);
  if (gui) outTabColumn(out, 4, 0, 26531);
  outTabColumn(out, 19, 0, 26532);
  outTabColumn(out, 30, 0, 26533);
  outTabColumn(out, 30, 0, 26536);
  outTabColumn(out, 30, 0, 26535);
  outTabColumn(out, 8, 0, 23184);
  if (gui) outTabColumn(out, 4, 0, 23215);
  outTabColumn(out, 11, 0, 23172);
  if (gui) outTabColumn(out, 5, 0, 23210);
  outTabColumn(out, 19, 0, 28600);
}

void Row(OutputStream* out, int format, const VolumeQuery& q, const PvrDevLibDesc& a, int state) {
  const int stateText = state == MMS_MEDIA_INLIB ? 26591 : 26592;
  // The running column number keeps later cells aligned whether or not the GUI-only cells are
  // written.
  int c = 1;
  Str(out, c++, q.volName);
  outTabText(out, c++, stateText);
  if (format == kFormatStandard) {
    // A volume outside the library with no recorded location shows "?" rather than an empty cell.
    Str(out, c++, state == MMS_MEDIA_NOTINLIB && q.location[0] == '\0' ? "?" : q.location);
    Str(out, c++, a.libName);
    return;
  }
  const bool gui = format == kFormatGui;
  if (gui) outTabInt(out, c++, state);
  PackedDate upd{}, lrd{};
  MmsSetMediaDates(q, &upd, &lrd);
  Date(out, c++, upd);
  Str(out, c++, q.location);
  Str(out, c++, q.poolName);
  Str(out, c++, a.libName);
  outTabText(out, c++, StatusText(q.status));
  if (gui) outTabInt(out, c++, StatusCode(q.status));
  outTabText(out, c++, AccessText(q.access));
  if (gui) outTabInt(out, c++, q.access >= 0 && q.access <= 4 ? q.access : -9999);
  Date(out, c++, lrd);
}

void CheckFailedMessage(OutputStream* out, const char* command, const char* volume, const char* library) {
  if (out != nullptr) outTextf(out, 6698, command, "CHECKLIB", volume, library);
  else outMsgf(6698, command, "CHECKLIB", volume, library);
}

}  // namespace

namespace {
template <typename... A>
void Report(OutputStream* out, int number, A... inserts) {
  if (out != nullptr) outTextf(out, number, inserts...);
  else outMsgf(number, inserts...);
}
}  // namespace

// Turns a command-writing error into one message and a return code for the command. A command that
// is too long shares message 6760 with a line that is too long, with 1500 given as the limit in
// place of lineLimit.
int MmsIssueWriteErrorMsg(int code, const char* command, const char* file, const char* volume, int lineLimit,
                          OutputStream* output) {
  switch (code) {
    case ORM_WRITE_FAILED: Report(output, 6775, command, file != nullptr ? file : "", volume); return MMS_RC_WRITE_FAILED;
    case ORM_LINE_TOO_LONG: Report(output, 6760, command, lineLimit, volume); return MMS_RC_WRITE_FAILED;
    case ORM_CMD_TOO_LONG: Report(output, 6760, command, 1500, volume); return MMS_RC_WRITE_FAILED;
    case ORM_CONTROL_CHAR: Report(output, 6776, command, volume); return MMS_RC_WRITE_FAILED;
    default:
      OUT_DIAG("An unexpected error occurred.  The error code is %d.\n", code);
      return MMS_RC_INTERNAL;
  }
}

// Runs every volume the query returns through MmsChkEligibleVolume and writes the eligible ones as
// commands, macro text or table rows. The unnamed int parameter is ignored. An unknown format
// value falls back to the standard table.
int MmsQueryMedia(tmTxnDesc* txn, OutputStream* output, const char* command, const char* volumePattern,
                  const char* poolPattern, int state, int, const MmsMediaStatus* status, int format,
                  const char* location, const char* commandText, const char* commandFile, int fullName,
                  int append, int access, int days) {
  MmsMediaDesc* d = MmsInitMoveDescriptor();
  if (d == nullptr) return MMS_RC_NO_MEMORY;
  d->libAttribs = pvrInitDevLibDescriptor();
  if (d->libAttribs == nullptr) {
    MmsFreeMoveDescriptor(d);
    return MMS_RC_NO_MEMORY;
  }
  auto* q = static_cast<VolumeQuery*>(PK_ALLOC(sizeof(VolumeQuery)));
  if (q == nullptr) {
    outMsgf(132, "mmsmedia", __LINE__, "VolumeQuery", static_cast<int>(sizeof(VolumeQuery)));
    MmsFreeMoveDescriptor(d);
    return MMS_RC_NO_MEMORY;
  }
  int rc = MmsOrmOpenQueryVolume(txn, q, volumePattern, poolPattern);
  if (rc != 0) {
    PK_FREE(q);
    MmsFreeMoveDescriptor(d);
    return rc == kOrmLockRefused ? static_cast<int>(MMS_RC_NO_UNIVERSE) : static_cast<int>(MMS_RC_INTERNAL);
  }
  int result = 0, checkFailed = 0, listed = 0;
  bool tableBegun = false;
  CommandFileDescriptor cmd;
  MmsOrmInitCmdInfo(&cmd, 255, append);
  const bool toFile = commandFile != nullptr && commandFile[0] != '\0';
  while (ssGetNextVolume(q) == 0) {
    // MmsChkEligibleVolume edits these attributes, and the messages read libName from them, so
    // nothing may carry over from the previous volume.
    std::memset(d->libAttribs, 0, sizeof(PvrDevLibDesc));
    d->inLibraryKnown = 0;
    int skip = 1, volState = 0;
    int vrc = MmsChkEligibleVolume(txn, q, status, location, state, access, days, d, command, &skip, &volState);
    // A failed library check concerns one volume only: it is reported and remembered, and the loop
    // goes on. An undefined or manual library passes silently through both error branches, since
    // skip is still 1.
    if (vrc == kCheckFailed) {
      CheckFailedMessage(output, command, q->volName, d->libAttribs->libName);
      checkFailed = 1;
    } else if (vrc != 0 && vrc != MMS_RC_NO_LIBRARY && vrc != MMS_RC_NOT_SUPPORTED) {
      int stop = 0;
      MmsEndThisVol(vrc, d, q->volName, command, output, q->className, &stop);
      // MmsEndThisVol may have replaced the code. An undefined device class arrives as 209, is
      // reported, and leaves finalRc as MMS_RC_INTERNAL, which is what the query then returns.
      result = d->finalRc != 0 ? d->finalRc : vrc;
      break;
    } else if (skip == 0) {
      if (format == kFormatCmd) {
        // The file is opened at the first eligible volume, so a query that finds none never opens
        // it. Later volumes find cmd.fd set and write to the same file.
        if (toFile && cmd.fd < 0) {
          const int orc = MmsOrmOpenCmdFile(nullptr, commandFile, &cmd, "exec.cmds.media", command);
          if (orc != 0) {
            Report(output, orc == ORM_FILE_OPEN_FAILED ? 6773 : 6777, command, commandFile);
            result = orc == ORM_FILE_OPEN_FAILED ? 201 : 202;
            break;
          }
        }
        int wrc = MmsOrmWriteCmd(commandText, q->volName, q->location, &cmd, d->libAttribs, ".BFS", output);
        if (wrc != 0) {
          result = MmsIssueWriteErrorMsg(wrc, command, commandFile, q->volName, cmd.maxLineLen, output);
          break;
        }
      } else if (format == kFormatMacro) {
        // Each volume gives two lines joined by a trailing backslash, such as " move media VOL001
        // \" followed by "     primstgpool=TAPEPOOL".
        outPrintf(output, "%s %.*s \\\n", " move media", static_cast<int>(std::strlen(q->volName)), q->volName);
        outPrintf(output, "%s%s=%.*s\n", "     ", "primstgpool", static_cast<int>(std::strlen(q->poolName)),
                  q->poolName);
        d->macroWritten = 1;
      } else {
        // Starting the table at the first row means a query with no match prints no headings, and
        // outEndTable is called only if a table was begun.
        if (!tableBegun) BeginTable(output, format == kFormatDetailed || format == kFormatGui ? format
                                                                                              : kFormatStandard);
        tableBegun = true;
        Row(output, format == kFormatDetailed || format == kFormatGui ? format : kFormatStandard, *q,
            *d->libAttribs, volState);
      }
      ++listed;
    }
    // With a full volume name, one fetched volume is enough, whether or not it turned out
    // eligible.
    if (fullName != 0) break;
  }
  ssCloseQueryVolume(q);
  PK_FREE(q);
  if (cmd.fd >= 0 && cmd.writtenToFile != 0) Report(output, 6763, command, commandFile);
  MmsOrmCloseCmdFile(&cmd);
  if (tableBegun) outEndTable(output);
  // An earlier error takes precedence, then no match, then a failed check. Three volumes listed
  // and one failed check return 189; none listed and one failed check return MMS_RC_NO_MATCH.
  if (result == 0 && listed == 0 && d->macroWritten == 0) result = MMS_RC_NO_MATCH;
  if (result == 0 && checkFailed != 0) result = kCheckFailed;
  MmsFreeMoveDescriptor(d);
  return result;
}


// Records the outcome of one volume, reports it, and sets *stop when the caller should not go on
// to further volumes. finalRc and processed are changed only under the descriptor's mutex.
void MmsEndThisVol(int result, MmsMediaDesc* d, const char* volume, const char* command, OutputStream* output,
                   const char* deviceClass, int* stop) {
  *stop = 0;
  pkAcquireMutex(&d->mutex);
  // The first failure is kept, so later volumes do not hide it.
  if (d->finalRc == 0 && result != 0) d->finalRc = result;
  pkReleaseMutex(&d->mutex);
  const char* library = d->libAttribs != nullptr ? d->libAttribs->libName : "";
  switch (result) {
    case 0:
    case 220:
      pkAcquireMutex(&d->mutex);
      ++d->processed;
      // Result 220 counts as processed, so the code stored just above is cleared again. A
      // different failure from an earlier volume stays.
      if (d->finalRc == 220) d->finalRc = 0;
      pkReleaseMutex(&d->mutex);
      if (result == 220) Report(output, 6684, command, volume);
      else if (d->whereState == MMS_MEDIA_INLIB)
        Report(output, 6683, command, volume, "MOUNTABLEINLIB", "MOUNTABLENOTINLIB");
      else
        Report(output, 6683, command, volume, "MOUNTABLENOTINLIB", "CHECKIN");
      return;
    case 206: Report(output, 6685, command, volume); return;
    case 189: Report(output, 6698, command, "CHECKLIB", volume, library); return;
    case 145: Report(output, 6734, command, volume, library); return;
    case 150:
      Report(output, 8764, command, volume, MmsLibTypeString(d->libAttribs != nullptr ? d->libAttribs->libType : 0));
      return;
    case 221: Report(output, 2406, command, volume); return;
    case 176:
    case 222: return;
    case 209:
      Report(output, 6695, command, deviceClass != nullptr ? deviceClass : "", volume);
      *stop = 1;
      break;
    // These codes end the run without a message here, and finalRc keeps its value because the
    // return skips the overwrite at the end.
    case 131: case 140: case 141: case 142: case 186: case 204: case 205:
      *stop = 1;
      return;
    default:
      *stop = 1;
      break;
  }
  pkAcquireMutex(&d->mutex);
  // Reached only for an undefined device class or an unlisted code. Unlike the first-failure rule
  // above, this replaces whatever finalRc already held.
  d->finalRc = MMS_RC_INTERNAL;
  pkReleaseMutex(&d->mutex);
}
