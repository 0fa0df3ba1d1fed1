// Drive paths: obtaining a drive's path from a source (this server, a
// storage agent or a data mover) with its device name, in-use marks and the
// data-mover session, and releasing it again; the path layer's codes as
// media-management codes; the library manager's record and check of the
// client a drive is allocated to; a drive's serial number and worldwide
// name. See library/README.md ("Drive paths").
#include <cstdio>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "table/tb.h"
#include "table/tb_row.h"

namespace {

constexpr const char* kDrives = "MMS.Drives";
// Drives of this model never reach the path layer: MmsAcquireDrivePath answers for them from the
// descriptor alone, and MmsReleaseDrivePath clears no marks for them.
constexpr int kFileModel = 999;
// Reported as the device type of a path through a NAS data mover, in place of the drive's own
// devType.
constexpr int kNasDevType = 23;


// The precisions cut the name to 30 and the device to 64 characters, so name DRIVE1 with device
// /dev/rmt0 gives "DRIVE1 (/dev/rmt0)". It writes only to `out`, which lets the FILE branch
// compare the text before touching the descriptor.
void FormatDisplayName(const MmsDriveDesc* d, char* out, size_t size) {
  std::snprintf(out, size, "%.30s (%.64s)", d->name, d->device);
}

// Set d->device first: the text is built from it, and a later change of device leaves the old one
// in displayName.
void BuildDisplayName(MmsDriveDesc* d) { FormatDisplayName(d, d->displayName, sizeof d->displayName); }

bool IsLocal(const char* name) { return std::strncmp(name, MMS_LOCAL_SERVER, 16) == 0; }

// The name the path layer knows for a source.
std::string PathLayerName(const char* name) {
  return IsLocal(name) ? mm::OwnSourceName() : std::string(name);
}

// Only the two "full" conditions keep a code of their own. Callers take MMS_RC_INTERNAL as the
// sign that the table code itself still has to be reported in a message.
int TableCode(int rc) {
  if (rc == TB_DB_FULL) return MMS_RC_DB_FULL;
  if (rc == TB_LOG_FULL) return MMS_RC_LOG_FULL;
  return MMS_RC_INTERNAL;
}

}  // namespace

std::string mm::OwnSourceName() {
  char own[65] = "";
  admup::admGetServerName(own);
  return own;
}

// Apply this exactly once to a path-layer code. A code that is already translated falls into the
// default: 251 put through again comes out as MMS_RC_INTERNAL. That is why MmsAcquireDrivePath
// translates each failure where it arises and sets its own 255 directly.
int MmsTranslateNaRc(int rc) {
  switch (rc) {
    case 0: return 0;
    case 3: return MMS_RC_NO_UNIVERSE;
    case 4: return MMS_RC_LOG_FULL;
    case 6: return 251;
    case 10: return 250;
    case 18: return 257;
    case 22: return 254;
    default: return MMS_RC_INTERNAL;
  }
}

// ---------------------------------------------------------------------------
// Remote sessions
// ---------------------------------------------------------------------------

int mm::StartRemoteSession(tmTxnDesc*, MmsDriveDesc* d, const char* mover, int moverType) {
  // Called with the mutex held. A descriptor the drive already has is started again as it is;
  // mover and moverType go into a descriptor only when one is created here.
  const bool made = d->remoteSession == nullptr;
  if (made) {
    d->remoteSession = pvrRemoteInitDesc(nullptr, mover, moverType);
    if (d->remoteSession == nullptr) return MMS_RC_NO_MEMORY;
  }
  void* session = d->remoteSession;
  // The start runs without the mutex so that other drives are not held up by it. The descriptor
  // pointer was read beforehand, while the drive's fields were still protected.
  MmsUnlockMutex();
  int rc = PvrRemoteStartSession(session);
  MmsLockMutex();
  if (rc != 0) {
    TRACE(TR_MMSDRIVE, "The session to data mover %s for drive %s could not be started (%d).\n", mover, d->name, rc);
    // A failed start gives the descriptor up even if it existed before this call, so a caller must
    // not go on using a pointer it kept from earlier.
    d->remoteSession = pvrRemoteFreeDesc(d->remoteSession);
    return 253;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Obtaining and releasing a path
// ---------------------------------------------------------------------------

int mm::MmsAcquireDrivePath(tmTxnDesc* t, MmsDriveDesc* d, char* sourceName, int* sourceType, int* devType,
                            int markInUse, int startSession) {
  // The mutex is held on entry and on return but given up in between, so drive fields read before
  // the call may be stale after it. sourceName is a buffer of MMS_SOURCE_NAME_SIZE bytes and works
  // both ways: an empty name asks for a source to be found and is filled in, while a given name
  // must come with its type in *sourceType.
  if (d == nullptr || sourceName == nullptr || sourceType == nullptr) return MMS_RC_INTERNAL;
  int localDevType = 0;
  if (devType == nullptr) devType = &localDevType;
  // This branch returns before the path layer is asked, so markInUse and startSession have no
  // effect here, and the source comes back as the local server even if the caller named another
  // one.
  if (d->model == kFileModel) {
    // A FILE drive's path never changes: its fields are written only when
    // they differ (the first time), so that a message that formats its
    // names without the mutex (a dismount's) never meets them being written.
    if (d->pathDevType != d->devType) d->pathDevType = d->devType;
    *devType = d->devType;
    if (d->remoteDrive != 0) d->remoteDrive = 0;
    if (std::strcmp(d->device, "FILE") != 0) StrCopyCut(d->device, sizeof d->device, "FILE");
    char display[sizeof d->displayName];
    FormatDisplayName(d, display, sizeof display);
    if (std::strcmp(display, d->displayName) != 0) StrCopyCut(d->displayName, sizeof d->displayName, display);
    StrCopyCut(sourceName, MMS_SOURCE_NAME_SIZE, MMS_LOCAL_SERVER);
    *sourceType = NA_SOURCE_SERVER;
    return 0;
  }
  const mm::MmsNeighbourVector& n = mm::Neighbours();
  const bool inUse = d->state == MMS_DRIVE_RESERVED || d->state == MMS_DRIVE_LOADED || d->state == MMS_DRIVE_UNLOADED;
  // A drive in use that is on line or being polled keeps the device it already has. LOADED with
  // online 1 gives false; LOADED with online 0 and polled 0 gives true, as does a drive in a state
  // outside the three above. When false, the NAS and server branches skip the marking and the
  // session along with the look-up.
  const bool lookUp = !(inUse && (d->online != 0 || d->polled != 0));
  const bool callerGaveSource = sourceName[0] != '\0';
  const std::string own = mm::OwnSourceName();
  char source[65] = "";
  int type = 0;
  if (callerGaveSource) {
    StrCopyCut(source, sizeof source, PathLayerName(sourceName).c_str());
    type = *sourceType;
  }
  // Copies, because the descriptor may change once the mutex is released; the calls below and both
  // lambdas work from these strings.
  const std::string drive = d->name;
  const std::string library = d->library != nullptr ? d->library->name : "";

  MmsUnlockMutex();
  int destType = NA_DEST_DRIVE, online = 0;
  // Source and type go in as the caller gave them, or as "" and 0 when it gave none. Whatever this
  // call leaves in them is the source used from here on.
  int rc = n.testPath(t, drive.c_str(), source, library.c_str(), &type, &destType, 1, &online);
  // The path layer keeps this server's own paths under the local name.
  if (rc == 0 && IsLocal(source)) StrCopyCut(source, sizeof source, own.c_str());
  int moverType = 0;
  // A source other than a server must pass three tests as a data mover: it is known, it is on line
  // and its type can be read. A storage agent has the type NA_SOURCE_SERVER and skips them.
  if (rc == 0 && type != NA_SOURCE_SERVER) {
    int moverOnline = 0;
    rc = n.testDatamover(t, source, &moverOnline);
    if (rc != 0) rc = MmsTranslateNaRc(rc);
    else if (moverOnline == 0) rc = 255;
    else if ((rc = n.getDMType(source, &moverType)) != 0) rc = MmsTranslateNaRc(rc);
  } else if (rc != 0) {
    rc = MmsTranslateNaRc(rc);
  }
  MmsLockMutex();
  if (rc != 0) {
    TRACE(TR_MMSDRIVE, "No path from %s to drive %s in library %s (%d).\n", source, drive.c_str(), library.c_str(),
          rc);
    // Nothing has been marked and no field of the drive has been written yet, so there is nothing
    // to take back.
    return rc;
  }

  char device[4097] = "";
  // The device of the path, looked up without the mutex (and marked in use
  // here when asked: the path layer's look-up marks nothing): 0 or the
  // translated failure.
  auto lookUpDevice = [&]() {
    MmsUnlockMutex();
    int found = n.getDevice(t, source, drive.c_str(), library.c_str(), type, NA_DEST_DRIVE, device, sizeof device,
                            markInUse);
    // Marked only after the look-up succeeded. Callers can therefore return at once when this
    // lambda fails, without calling unmark.
    if (found == 0 && markInUse != 0) n.setPathInUse(source, drive.c_str(), library.c_str(), type, NA_DEST_DRIVE, device);
    MmsLockMutex();
    return found != 0 ? MmsTranslateNaRc(found) : 0;
  };
  // The mark of the path (`marked`: its device, null for a mover's path)
  // taken back after a later step failed.
  auto unmark = [&](const char* marked) {
    // Makes the call harmless when no mark was asked for, so the failure paths below need no test
    // of their own.
    if (markInUse == 0) return;
    MmsUnlockMutex();
    n.resetInUse(source, drive.c_str(), library.c_str(), type, NA_DEST_DRIVE, marked);
    MmsLockMutex();
  };
  if (type != NA_SOURCE_SERVER && moverType == NA_DM_NAS) {
    *devType = kNasDevType;
    if (lookUp) {
      if ((rc = lookUpDevice()) != 0) return rc;
      // The device goes in before BuildDisplayName, which reads it. remoteDrive is set before the
      // session is started because MmsReleaseDrivePath ends a session only for a drive with that
      // flag.
      StrCopyCut(d->device, sizeof d->device, device);
      BuildDisplayName(d);
      d->pathDevType = kNasDevType;
      d->remoteDrive = 1;
      if (startSession != 0) {
        rc = mm::StartRemoteSession(t, d, source, moverType);
        if (rc != 0) {
          unmark(device);
          return rc;
        }
      }
    }
  } else if (type != NA_SOURCE_SERVER) {
    // A data mover through which this server drives the drive by its own
    // path: the mover's path is marked, then this server's path obtained.
    if (markInUse != 0) {
      MmsUnlockMutex();
      n.setPathInUse(source, drive.c_str(), library.c_str(), type, NA_DEST_DRIVE, nullptr);
      MmsLockMutex();
    }
    // A separate buffer, so that the nested call cannot overwrite the caller's sourceName: the
    // source reported at the end stays the data mover, not this server.
    char ownSource[MMS_SOURCE_NAME_SIZE];
    StrCopyCut(ownSource, sizeof ownSource, own.c_str());
    int ownType = NA_SOURCE_SERVER;
    // This server is passed with type NA_SOURCE_SERVER, the case that fills d->device, the display
    // name and pathDevType. The caller's devType is handed on, so it receives the device type of
    // this server's path.
    rc = mm::MmsAcquireDrivePath(t, d, ownSource, &ownType, devType, markInUse, startSession);
    if (rc != 0) {
      // The mover's path was marked with a null device, so it is cleared with null as well.
      unmark(nullptr);
      return rc;
    }
  } else {
    *devType = d->devType;
    if (lookUp) {
      if ((rc = lookUpDevice()) != 0) return rc;
      // Only this server's own path fills the drive's fields. The device found for a storage agent
      // is used for marking that agent's path and is not copied into d->device; the nested call
      // below supplies the device as this server knows it.
      if (own == source) {
        StrCopyCut(d->device, sizeof d->device, device);
        BuildDisplayName(d);
        d->pathDevType = d->devType;
        d->remoteDrive = 0;
      } else {
        // A storage agent's path: this server's own path is marked too.
        char ownSource[MMS_SOURCE_NAME_SIZE];
        StrCopyCut(ownSource, sizeof ownSource, own.c_str());
        int ownType = NA_SOURCE_SERVER;
        // Receives the nested call's device type and is then dropped; *devType already holds the
        // drive's own.
        int ownDevType = 0;
        rc = mm::MmsAcquireDrivePath(t, d, ownSource, &ownType, &ownDevType, markInUse, startSession);
        if (rc != 0) {
          // Only the agent's mark has to go. The nested call returns with a failure before it has
          // set a mark on this server's path, or after taking it back.
          unmark(device);
          return rc;
        }
      }
    }
  }
  // A source found here is reported under the local name when it is this server: if the server is
  // called SRV1, "SRV1" goes back as MMS_LOCAL_SERVER, while "AGENT1" goes back unchanged. A name
  // the caller gave is left as it was, together with its type.
  if (!callerGaveSource) {
    StrCopyCut(sourceName, MMS_SOURCE_NAME_SIZE, own == source ? MMS_LOCAL_SERVER : source);
    *sourceType = type;
  }
  return 0;
}

// Two independent steps: the path marks are cleared if resetInUse is set, then the data-mover
// session is ended if endSession is set. The mutex is held on entry and on return but given up
// during both, so the caller must make sure the drive outlives the call, as DrivePollThread does
// by raising the library's reference count.
void mm::MmsReleaseDrivePath(MmsDriveDesc* d, const char* sourceName, int sourceType, int resetInUse,
                             int endSession, int markOffline) {
  if (d == nullptr) return;
  if (resetInUse != 0 && d->model != kFileModel) {
    const mm::MmsNeighbourVector& n = mm::Neighbours();
    // Everything the path layer needs is copied here, while the mutex still protects the drive.
    const std::string own = mm::OwnSourceName();
    const std::string source = PathLayerName(sourceName != nullptr ? sourceName : MMS_LOCAL_SERVER);
    const std::string drive = d->name;
    const std::string library = d->library != nullptr ? d->library->name : "";
    const std::string device = d->device;
    const std::string display = d->displayName;
    // Obtaining a storage agent's path also marks this server's path, so both have to be cleared.
    // With own name SRV1, source AGENT1 and pathSrcType NA_SOURCE_SERVER this is true; with source
    // SRV1 one reset is enough. The test reads the drive's recorded pathSrcType and reqSrcType, so
    // callers must not overwrite them before the release.
    const bool alsoOwn = (d->pathSrcType == NA_SOURCE_SERVER && source != own) || d->reqSrcType == 3;
    MmsUnlockMutex();
    // markOffline counts only together with resetInUse, and the message appears only if the path
    // really was set off line.
    if (markOffline != 0 &&
        n.markPathOffline(nullptr, source.c_str(), drive.c_str(), sourceType, NA_DEST_DRIVE, library.c_str()) == 0)
      outMsgf(8873, source.c_str(), display.c_str());
    n.resetInUse(source.c_str(), drive.c_str(), library.c_str(), sourceType, NA_DEST_DRIVE, device.c_str());
    if (alsoOwn)
      n.resetInUse(own.c_str(), drive.c_str(), library.c_str(), NA_SOURCE_SERVER, NA_DEST_DRIVE, device.c_str());
    MmsLockMutex();
  }
  if (endSession != 0 && d->remoteDrive != 0 && d->remoteSession != nullptr) {
    void* session = d->remoteSession;
    // Detached before the mutex is given up, so that no other thread can find this session on the
    // drive and use or end it a second time.
    d->remoteSession = nullptr;
    MmsUnlockMutex();
    PvrRemoteEndSession(session);
    pvrRemoteFreeDesc(session);
    MmsLockMutex();
  }
}

// Called with the mutex held, like MmsAcquireDrivePath. An empty sourceName is still filled in,
// but the source type found stays in the local copy, and the reason for a failure is reduced to 0.
int mm::PathIsAvailable(MmsDriveDesc* d, char* sourceName, int sourceType, int* devType, int markInUse,
                        int startSession) {
  int type = sourceType;
  return mm::MmsAcquireDrivePath(nullptr, d, sourceName, &type, devType, markInUse, startSession) == 0 ? 1 : 0;
}

// The device layer and the SHARED library type ask without the mutex.
int MmsAcquireDrivePath(void* transaction, MmsDriveDesc* drive, const char* sourceName, int* sourceType, int* out,
                        int markInUse, int startSession) {
  // Takes the mutex itself, so it must be called without it. The globals are tested first because
  // the mutex is part of them.
  if (drive == nullptr || MmsGetGlobals() == nullptr) return MMS_RC_INTERNAL;
  char source[mm::MMS_SOURCE_NAME_SIZE];
  StrCopyCut(source, sizeof source, sourceName);
  int type = sourceType != nullptr ? *sourceType : 0;
  int devType = 0;
  MmsLockMutex();
  int rc = mm::MmsAcquireDrivePath(static_cast<tmTxnDesc*>(transaction), drive, source, &type, &devType, markInUse,
                                   startSession);
  MmsUnlockMutex();
  // On failure the caller's values stay untouched. The name of a source found for an empty
  // sourceName is not passed back; only its type and the device type are.
  if (rc == 0) {
    if (sourceType != nullptr) *sourceType = type;
    if (out != nullptr) *out = devType;
  }
  return rc;
}

int MmsTakeOverDrive(MmsDriveDesc* drive, const char* newSource, int newType, int newRemoteType,
                     const char* oldSource, int oldType) {
  if (drive == nullptr || MmsGetGlobals() == nullptr) return MMS_RC_INTERNAL;
  const char* fresh = newSource != nullptr && newSource[0] != '\0' ? newSource : MMS_LOCAL_SERVER;
  const char* old = oldSource != nullptr && oldSource[0] != '\0' ? oldSource : MMS_LOCAL_SERVER;
  // Going back to this server needs no new path: with old AGENT1 and an empty new source, both
  // acquire calls are skipped and only the agent's marks are released.
  const bool mark = std::strcmp(fresh, MMS_LOCAL_SERVER) != 0;
  char source[mm::MMS_SOURCE_NAME_SIZE];
  StrCopyCut(source, sizeof source, fresh);
  MmsLockMutex();
  // The new source's path is found before anything changes. The old mark
  // goes before the new one is set: a storage agent's release clears this
  // server's own path too, which the new agent's mark then sets again.
  int type = newType, devType = 0;
  int rc = mark ? mm::MmsAcquireDrivePath(nullptr, drive, source, &type, &devType, 0, 0) : 0;
  if (rc == 0 && std::strcmp(old, MMS_LOCAL_SERVER) != 0) mm::MmsReleaseDrivePath(drive, old, oldType, 1, 0, 0);
  if (rc == 0 && mark) {
    // Set again because the first call may have written it: for a FILE drive it stores
    // NA_SOURCE_SERVER.
    type = newType;
    rc = mm::MmsAcquireDrivePath(nullptr, drive, source, &type, &devType, 1, 0);
  }
  if (rc != 0) {
    MmsUnlockMutex();
    TRACE(TR_MMSDRIVE, "Source %s cannot take drive %s over (%d).\n", fresh, drive->name, rc);
    return rc;
  }
  // Recorded last, since the release above decides from the old pathSrcType and reqSrcType whether
  // this server's path is cleared too.
  StrCopyCut(drive->pathSrcName, sizeof drive->pathSrcName, fresh);
  drive->pathSrcType = newType;
  drive->reqSrcType = newRemoteType;
  TRACE(TR_MMSDRIVE, "Drive %s taken over from source %s by source %s.\n", drive->name, old, fresh);
  MmsUnlockMutex();
  return 0;
}

// The return code tells whether the question could be answered, *found what the answer is. *found
// is cleared first, so it reads as "none" if the query fails without setting it.
int MmsTestAnyDriveMap(tmTxnDesc* t, const char* server, const char* library, int* found) {
  if (found == nullptr) return MMS_RC_INTERNAL;
  *found = 0;
  return MmsTranslateNaRc(naTestAnyDrivePath(t, server, library, found));
}

// ---------------------------------------------------------------------------
// Serial number and worldwide name
// ---------------------------------------------------------------------------

namespace {

// Reads the drive's table attributes rather than the descriptor in memory. `out` must hold 65
// bytes and is emptied before anything else can fail. The transaction is joined and the universe
// locked before the row is read.
int RowText(tmTxnDesc* t, const char* library, const char* drive, char* out, bool wwn) {
  if (out == nullptr) return MMS_RC_INTERNAL;
  out[0] = '\0';
  if (library == nullptr || drive == nullptr) return MMS_RC_INTERNAL;
  if (MmsParticipate(t) == nullptr) {
    OUT_DIAG("MMS unable to participate in transaction.~");
    return MMS_RC_INTERNAL;
  }
  if (mm::Neighbours().lockUniverse(t, 3) != 0) {
    OUT_DIAG("Unable to lock MMS universe.~");
    return MMS_RC_INTERNAL;
  }
  MmsDriveAttrs a{};
  int rc = MmsFetchCurrentDriveAttribs(t, library, drive, &a);
  if (rc != 0) return rc;
  const char* text = wwn ? a.wwn : a.serial;
  // A drive without the attribute is not an error: the result is 0 with an empty text.
  if ((a.present & (wwn ? MMS_DA_WWN : MMS_DA_SERIAL)) == 0) text = "";
  StrCopyCut(out, 65, text);
  return 0;
}

}  // namespace

int MmsGetDriveSerial(tmTxnDesc* t, const char* library, const char* drive, char* out) {
  return RowText(t, library, drive, out, false);
}

int MmsGetDriveWWN(tmTxnDesc* t, const char* library, const char* drive, char* out) {
  return RowText(t, library, drive, out, true);
}

// ---------------------------------------------------------------------------
// Shared drives: the library manager's record of the owner
// ---------------------------------------------------------------------------

int MmsRecordSharedDriveOwner(MmsDriveDesc* d) {
  // Call without the mutex. Owner and volume are copied under it, and the table work then runs on
  // the copies, so the mutex is not held across a transaction.
  if (d == nullptr || d->library == nullptr) return MMS_RC_INTERNAL;
  std::string library, drive, owner, volume;
  MmsLockMutex();
  library = d->library->name;
  drive = d->name;
  owner = d->allocatedTo;
  volume = d->ownerVolume;
  const int mode = d->mode;
  MmsUnlockMutex();
  // A drive that exists only in memory has no row to rewrite.
  if (mode != 0) return 0;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0 || t == nullptr) {
    OUT_DIAG("Error beginning a transaction to update the MMS.Drives table.~");
    return MMS_RC_INTERNAL;
  }
  TableHandle* h = nullptr;
  ColumnVector key[MMS_DRIVE_COLUMNS] = {};
  char buffer[TB_ROW_BUFFER_SIZE];
  // The row is taken and inserted again within one transaction, and each failure on the way aborts
  // it, which leaves the row as it was. A negative result ends without a message here; a positive
  // one is a table code and goes through TableCode.
  int rc = mm::drive::TakeRow(t, library.c_str(), drive.c_str(), &h, key, buffer, sizeof buffer);
  if (rc < 0) {
    tmAbort(t);
    return MMS_RC_INTERNAL;
  }
  if (rc != 0) {
    const int code = TableCode(rc);
    if (code == MMS_RC_INTERNAL) outMsgf(104, __FILE__, __LINE__, rc, kDrives);
    tmAbort(t);
    return code;
  }
  tb::CopiedRow row(MMS_DRIVE_COLUMNS);
  row.Take(key);
  // Columns 12 and 13 hold the owner and its volume; the other columns go back as they were read.
  // Without an owner both become null, even if ownerVolume has text. Owner CLIENT1 with no volume
  // sets 12 and leaves 13 null.
  if (owner.empty()) {
    row.SetNull(12);
    row.SetNull(13);
  } else {
    row.SetText(12, owner);
    if (volume.empty()) row.SetNull(13);
    else row.SetText(13, volume);
  }
  rc = tbInsert(h, row.Cols());
  if (rc != 0) {
    const int code = TableCode(rc);
    if (code == MMS_RC_INTERNAL) outMsgf(102, __FILE__, __LINE__, rc, kDrives);
    tmAbort(t);
    return code;
  }
  char tid[TM_TSN_TEXT_SIZE] = {};
  // Formatted before tmEnd, because the messages below need the identifier when the transaction is
  // already over.
  tmPrtTid(t, tid);
  rc = tmEnd(t);
  if (rc == TM_OK) return 0;
  if (rc == TM_ABORTED) outMsgf(2183, tid);
  else outMsgf(107, __FILE__, __LINE__, tid);
  return MMS_RC_INTERNAL;
}

// The owner a caller names is the library client's authenticated server
// name (the library-sharing verbs pass the name the partner signed on with).
int MmsCheckSharedDriveOwner(const char* library, const char* drive, const char* client, int confirm,
                             MmsDriveDesc** out) {
  if (out != nullptr) *out = nullptr;
  if (library == nullptr || drive == nullptr || client == nullptr || MmsGetGlobals() == nullptr)
    return MMS_RC_INTERNAL;
  // Returns with the mutex held when it finds the library, which is why each later return unlocks
  // and the one for a null result does not.
  MmsLibDesc* lib = mm::LockSharedLibrary(library);
  if (lib == nullptr) return MMS_RC_INTERNAL;
  MmsDriveDesc* d = MmsFindDriveDesc(library, drive);
  if (d == nullptr) {
    MmsUnlockMutex();
    OUT_DIAG("Could not find drive descriptor for drive %s in library %s.~", drive, library);
    return MMS_RC_INTERNAL;
  }
  // An empty client name is refused outright; otherwise it would equal the empty allocatedTo of a
  // drive nobody owns.
  if (client[0] == '\0' || std::strcmp(d->allocatedTo, client) != 0) {
    MmsUnlockMutex();
    return MMS_RC_INTERNAL;
  }
  // Reached only after the owner has matched, so a wrong client cannot reset the count of missed
  // confirmations.
  if (confirm != 0) {
    LocalDate(&d->confirmDate);
    d->missedConfirms = 0;
    d->ownerFromCatalogue = 0;
  }
  // This is the live descriptor, not a copy, and no reference is raised for it. Once the mutex is
  // released, the caller needs its own means of keeping the drive in place.
  if (out != nullptr) *out = d;
  MmsUnlockMutex();
  return 0;
}

int MmsResolveSharedDriveInfo(const char* library) {
  if (library == nullptr || MmsGetGlobals() == nullptr) return MMS_RC_INTERNAL;
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(library, 1);
  // Only memory is consulted. An unknown library and one that is not shared give the same code; a
  // shared library with an empty drive list gives MMS_RC_NO_DRIVE.
  int rc = lib == nullptr || lib->shared == 0 ? MMS_RC_INTERNAL : lib->driveHead == nullptr ? MMS_RC_NO_DRIVE : 0;
  MmsUnlockMutex();
  return rc;
}

// ---------------------------------------------------------------------------
// Shared drives: the library manager's list of a library's drives
// ---------------------------------------------------------------------------

namespace {

std::string ColumnText(const ColumnVector& c) {
  // The text length comes from c.value, not from a terminating zero. A null column reads as an
  // empty string.
  if (c.type == TB_COL_NULL || c.pointer == nullptr) return std::string();
  return std::string(static_cast<const char*>(c.pointer), c.value);
}

}  // namespace

// `description` is the library's SmLibDesc; the entries are appended to its
// drive list, in the order of the rows.
int MmsQuerySharedLibDrives(const char* library, void** description) {
  if (library == nullptr || description == nullptr || *description == nullptr) return MMS_RC_INTERNAL;
  auto* lib = static_cast<SmLibDesc*>(*description);
  // Points at the link to be filled next, so an empty list and one that already has entries are
  // extended in the same way.
  SmDriveDesc** tail = &lib->drives;
  while (*tail != nullptr) tail = &(*tail)->next;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0 || t == nullptr) return MMS_RC_INTERNAL;
  const int result = mm::ScanTable(t, kDrives, [&](const ColumnVector* row) {
    if (ColumnText(row[0]) != library) return 0;
    auto* e = static_cast<SmDriveDesc*>(PK_ALLOC(sizeof(SmDriveDesc)));
    if (e == nullptr) return -MMS_RC_NO_MEMORY;
    std::memset(e, 0, sizeof *e);
    StrCopyCut(e->name, sizeof e->name, ColumnText(row[1]).c_str());
    StrCopyCut(e->attr1, sizeof e->attr1, ColumnText(row[2]).c_str());
    // A null column counts as on line, so only a stored zero shows the drive as off line.
    e->online = row[8].type == TB_COL_NULL ? 1 : tbIntColumn(row[8], 1);
    e->element = row[5].type == TB_COL_NULL ? 0 : static_cast<uint16_t>(tbIntColumn(row[5], 0));
    StrCopyCut(e->attr2, sizeof e->attr2, ColumnText(row[9]).c_str());
    StrCopyCut(e->attr3, sizeof e->attr3, ColumnText(row[12]).c_str());
    *tail = e;
    tail = &e->next;
    return 0;
  });
  if (result != 0) {
    // Entries appended before the failure stay linked in the description, and whoever owns that
    // list has to free them as well.
    tmAbort(t);
    return result;
  }
  return tmEnd(t) == TM_OK ? 0 : MMS_RC_INTERNAL;
}
