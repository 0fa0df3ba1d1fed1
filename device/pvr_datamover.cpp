// Drives and libraries behind data movers: the session descriptor of a data
// mover, session start and end through the storage plug-in, the tape
// operations of a remote drive, device validation and a drive's device
// number. The data mover's password travels only to the plug-in: the
// attribute record that holds it is wiped as soon as the session start has
// used it, and no trace or message shows it. See device/README.md, "Data
// movers".
#include <cstdio>
#include <cstring>

#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "device/pvr_media.h"
#include "san/dd.h"
#include "san/na.h"
#include "san/spi.h"

// The session descriptor of a data mover (tracked memory).
struct pvrRemoteDesc {
  int32_t pluginNumber;  // 1 for a NAS data mover, else 0
  SpiFuncs* funcs;       // the plug-in's vector, null until first needed
  void* session;         // the open session, null when none
  char moverName[68];
  int32_t moverType;     // 1 NAS
};

namespace {

// Set by SetSessionRecordObserverForTest and called by PvrRemoteStartSession after the attribute
// record has been wiped, so an observer sees the cleared bytes.
void (*gSessionRecordObserver)(const void* record, size_t size) = nullptr;

pvrRemoteDesc* Desc(void* descriptor) { return static_cast<pvrRemoteDesc*>(descriptor); }

// The plug-in code of a remote operation as a device-layer return code.
int DetermineResult(int spiRc) {
  // Codes 1 and 9 both become 4, and a code not listed becomes 1, so the exact plug-in code can be
  // found only in the trace or, for an open, in spiCode.
  switch (spiRc) {
    case 0: return 0;
    case 1:
    case 9: return 4;
    case 8: return 2;
    case 12: return 76;
    case 16: return 7;
    case 17: return 8;
    default: return 1;
  }
}

// The vector of the descriptor, fetched once: null after the diagnostic.
SpiFuncs* Funcs(pvrRemoteDesc* d) {
  // A failed fetch leaves the field null, so the next call tries again; a successful one is kept
  // for the life of the descriptor.
  if (d->funcs == nullptr) d->funcs = spiGetFuncs(d->pluginNumber);
  if (d->funcs == nullptr) OUT_DIAG("Failed obtaining spi vector routines.\n");
  return d->funcs;
}

// The descriptor and vector of a drive's remote operation: 0, or 21 after
// the diagnostic.
int DriveSession(MmsDriveDesc* drive, pvrRemoteDesc** out, SpiFuncs** funcs) {
  // The outputs are set only together with a 0. After that the drive, its descriptor and its
  // session are known to be non-null, which the tape operations below rely on.
  pvrRemoteDesc* d = drive != nullptr ? Desc(drive->remoteSession) : nullptr;
  if (d == nullptr) {
    OUT_DIAG("The PVR remote descriptor is NULL.\n");
    return 21;
  }
  if (d->session == nullptr) {
    OUT_DIAG("Invalid remote session handle encountered.\n");
    return 21;
  }
  *funcs = Funcs(d);
  if (*funcs == nullptr) return 21;
  *out = d;
  return 0;
}

const char* DriveName(const MmsDriveDesc* drive) { return drive != nullptr ? drive->name : ""; }

}  // namespace

// ---------------------------------------------------------------------------
// Descriptors and sessions
// ---------------------------------------------------------------------------

void* pvrRemoteInitDesc(void* session, const char* moverName, int moverType) {
  // The caller owns the descriptor and gives it back through pvrRemoteFreeDesc. The session may be
  // null here, and PvrRemoteStartSession fills it in later.
  auto* d = static_cast<pvrRemoteDesc*>(PK_ALLOC(sizeof(pvrRemoteDesc)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "pvrRemoteDesc", static_cast<int>(sizeof(pvrRemoteDesc)));
    return nullptr;
  }
  std::memset(d, 0, sizeof *d);
  d->pluginNumber = moverType == NA_DM_NAS ? SPI_TYPE_NAS : 0;
  d->session = session;
  // A name longer than 67 characters is cut to fit; a null name becomes "", which
  // PvrRemoteStartSession refuses.
  std::snprintf(d->moverName, sizeof d->moverName, "%s", moverName != nullptr ? moverName : "");
  d->moverType = moverType;
  return d;
}

// Returns null so that a caller can clear its pointer in the same statement. An open session is
// not ended here; that takes PvrRemoteTermSession first, because the handle is lost with the
// descriptor.
void* pvrRemoteFreeDesc(void* descriptor) {
  pvrRemoteDesc* d = Desc(descriptor);
  if (d != nullptr) {
    d->pluginNumber = 0;
    PK_FREE(d);
  }
  return nullptr;
}

// Answers 0 with the session stored in the descriptor, 21 for a bad descriptor or an unusable
// plug-in, 45 or 70 when the data mover's attributes cannot be obtained, and 74 when the sign-on
// fails. The descriptor should hold no open session, as its handle is overwritten.
int PvrRemoteStartSession(tmTxnDesc* transaction, void* descriptor) {
  pvrRemoteDesc* d = Desc(descriptor);
  if (d == nullptr) {
    OUT_DIAG("The PVR remote descriptor is NULL.\n");
    return 21;
  }
  if (d->moverName[0] == '\0') {
    OUT_DIAG("Invalid data mover name received.\n");
    return 21;
  }
  NaMoverAttr attr;
  std::memset(&attr, 0, sizeof attr);
  int rc = naObtainDmAttr(transaction, d->moverName, &attr);
  // From here on each branch sets result instead of returning, so that control reaches the wipe at
  // the end. A new check has to do the same.
  int result = 0;
  if (rc != 0) {
    result = rc == 3 ? 45 : rc == NA_RC_NO_MOVER ? 70 : 21;
  } else if (attr.type != d->moverType) {
    OUT_DIAG("Data mover type mismatch: expected type %d found type %d.\n", d->moverType, attr.type);
    result = 21;
  } else if (spiGetHandle(d->pluginNumber) == 0) {
    char plugin[SPI_PLUGIN_NAME_SIZE] = "";
    outMsgf(8845, spiGetPluginName(d->pluginNumber, plugin));
    result = 21;
  } else if (Funcs(d) == nullptr) {
    result = 21;
  } else if (d->funcs->spiSessInit == nullptr) {
    OUT_DIAG("Failed obtaining spi vector routines.\n");
    result = 21;
  } else {
    TRACE(TR_PVRREMOTE, "Starting a session with data mover %s at %s port %d as %s.\n", d->moverName,
          attr.hlAddress, static_cast<int>(attr.llAddress), attr.userId);
    // The row keeps the password enciphered: it is deciphered for the
    // sign-on only.
    char clear[NA_DM_PASSWORD_MAX + 1] = "";
    void* session = nullptr;
    if (naRevealMoverPassword(d->moverName, attr.password, clear, sizeof clear) != 0) {
      rc = 21;
    } else {
      // The connection only points into attr and clear, so both must keep their contents until
      // spiSessInit has returned.
      const SpiConnection connection{attr.hlAddress, attr.userId, clear, static_cast<int>(attr.llAddress)};
      rc = d->funcs->spiSessInit(spiGetHandle(d->pluginNumber), &session, 0, &connection);
    }
    // Runs whether or not the deciphering or the sign-on worked, so the clear password lasts no
    // longer than the call that needs it.
    pkWipe(clear, sizeof clear);
    pkWipe(attr.password, sizeof attr.password);
    if (rc == 0) {
      d->session = session;
      TRACE(TR_PVRREMOTE, "NDMP session established.\n");
      TRACE(TR_PVRREMOTE, "A remote session opened with node %s. Session handle is %p.\n", d->moverName, session);
    } else {
      // Codes 22 and 24 get a message with the address, which is still readable because only the
      // password field has been wiped so far. Every failure of this step is returned as 74.
      if (rc == 22) outMsgf(4728, attr.hlAddress);
      else if (rc == 24) outMsgf(4729, attr.hlAddress);
      result = 74;
    }
  }
  // The record holds the data mover's password: wiped on every path.
  pkWipe(&attr, sizeof attr);
  if (gSessionRecordObserver != nullptr) gSessionRecordObserver(&attr, sizeof attr);
  return result;
}

// The same start for callers without a transaction; the attributes are then obtained with a null
// one.
int PvrRemoteStartSession(void* descriptor) { return PvrRemoteStartSession(nullptr, descriptor); }

// May be called again or without a session, and then answers 0. The handle is cleared even when
// the plug-in has no spiSessTerm, so later operations see the session as closed.
int PvrRemoteTermSession(void* descriptor) {
  pvrRemoteDesc* d = Desc(descriptor);
  if (d == nullptr || d->session == nullptr) return 0;
  SpiFuncs* f = Funcs(d);
  if (f != nullptr && f->spiSessTerm != nullptr) f->spiSessTerm(d->session);
  TRACE(TR_PVRREMOTE, "The remote session with node %s ended.\n", d->moverName);
  d->session = nullptr;
  return 0;
}

void PvrRemoteEndSession(void* descriptor) { PvrRemoteTermSession(descriptor); }

void pvr::SetSessionRecordObserverForTest(void (*observer)(const void* record, size_t size)) {
  gSessionRecordObserver = observer;
}

// ---------------------------------------------------------------------------
// Tape operations of a remote drive
// ---------------------------------------------------------------------------

int PvrRemoteOpenDrive(MmsDriveDesc* drive, int accessMode, int* spiCode) {
  // Zeroed first, so after an early 21 the caller does not read an old plug-in code. Once the
  // plug-in has been called, this holds its raw code beside the translated result.
  if (spiCode != nullptr) *spiCode = 0;
  pvrRemoteDesc* d = nullptr;
  SpiFuncs* f = nullptr;
  int rc = DriveSession(drive, &d, &f);
  if (rc != 0) return rc;
  if (f->spiTapeOpen == nullptr) return 21;
  const int spiRc = f->spiTapeOpen(d->session, drive->device, accessMode);
  if (spiCode != nullptr) *spiCode = spiRc;
  TRACE(TR_PVRREMOTE, "OPEN operation performed on drive %s. spiRc=%d.\n", drive->name, spiRc);
  return DetermineResult(spiRc);
}

// Closes the tape device only; the session with the data mover stays open for further operations.
int PvrRemoteCloseDrive(MmsDriveDesc* drive) {
  pvrRemoteDesc* d = nullptr;
  SpiFuncs* f = nullptr;
  int rc = DriveSession(drive, &d, &f);
  if (rc != 0) return rc;
  if (f->spiTapeClose == nullptr) return 21;
  const int spiRc = f->spiTapeClose(d->session);
  TRACE(TR_PVRREMOTE, "CLOSE operation performed on drive %s. rc=%d.\n", drive->name, spiRc);
  return DetermineResult(spiRc);
}

int PvrRemoteTapeREW(MmsDriveDesc* drive) {
  pvrRemoteDesc* d = nullptr;
  SpiFuncs* f = nullptr;
  int rc = DriveSession(drive, &d, &f);
  if (rc != 0) return rc;
  if (f->spiTapeREW == nullptr) return 21;
  const int spiRc = f->spiTapeREW(d->session);
  TRACE(TR_PVRREMOTE, "REW operation performed on drive %s. rc=%d.\n", DriveName(drive), spiRc);
  return DetermineResult(spiRc);
}

int PvrRemoteTapeFSF(MmsDriveDesc* drive, int count) {
  pvrRemoteDesc* d = nullptr;
  SpiFuncs* f = nullptr;
  int rc = DriveSession(drive, &d, &f);
  if (rc != 0) return rc;
  if (f->spiTapeFSF == nullptr) return 21;
  const int spiRc = f->spiTapeFSF(d->session, count);
  TRACE(TR_PVRREMOTE, "FSF operation performed on drive %s. rc=%d.\n", DriveName(drive), spiRc);
  return DetermineResult(spiRc);
}

int PvrRemoteTapeBSF(MmsDriveDesc* drive, int count) {
  pvrRemoteDesc* d = nullptr;
  SpiFuncs* f = nullptr;
  int rc = DriveSession(drive, &d, &f);
  if (rc != 0) return rc;
  if (f->spiTapeBSF == nullptr) return 21;
  const int spiRc = f->spiTapeBSF(d->session, count);
  TRACE(TR_PVRREMOTE, "BSF operation performed on drive %s. rc=%d.\n", DriveName(drive), spiRc);
  return DetermineResult(spiRc);
}

int PvrRemoteTapeWEOF(MmsDriveDesc* drive) {
  pvrRemoteDesc* d = nullptr;
  SpiFuncs* f = nullptr;
  int rc = DriveSession(drive, &d, &f);
  if (rc != 0) return rc;
  if (f->spiTapeEOF == nullptr) return 21;
  // The count is fixed at 1, so a caller that wants two tape marks calls twice.
  const int spiRc = f->spiTapeEOF(d->session, 1);
  TRACE(TR_PVRREMOTE, "WEOF operation performed on drive %s. rc=%d.\n", DriveName(drive), spiRc);
  return DetermineResult(spiRc);
}

int PvrRemoteTapeOFF(MmsDriveDesc* drive) {
  pvrRemoteDesc* d = nullptr;
  SpiFuncs* f = nullptr;
  int rc = DriveSession(drive, &d, &f);
  if (rc != 0) return rc;
  if (f->spiTapeOFF == nullptr) return 21;
  const int spiRc = f->spiTapeOFF(d->session);
  TRACE(TR_PVRREMOTE, "UNLOAD operation performed on drive %s. rc=%d.\n", DriveName(drive), spiRc);
  return DetermineResult(spiRc);
}

int PvrRemoteTapeWriteLabel(MmsDriveDesc* drive, const char* buffer, int length, int* written) {
  if (written != nullptr) *written = 0;
  pvrRemoteDesc* d = nullptr;
  SpiFuncs* f = nullptr;
  int rc = DriveSession(drive, &d, &f);
  if (rc != 0) return rc;
  if (f->spiTapeWriteLabel == nullptr) return 21;
  int bytes = 0;
  const int spiRc = f->spiTapeWriteLabel(d->session, buffer, length, &bytes);
  // The byte count is passed on even when the plug-in reports an error, so the return code must be
  // checked before the count is used.
  if (written != nullptr) *written = bytes;
  TRACE(TR_PVRREMOTE, "WRITE LABEL operation performed on drive %s. bytes written=%d, rc=%d.\n", DriveName(drive),
        bytes, spiRc);
  return DetermineResult(spiRc);
}

int PvrRemoteTapeReadLabel(MmsDriveDesc* drive, char* buffer, int length, int* got) {
  // Zero until the plug-in has been called, so a 21 for a missing session or entry comes with a
  // count of 0.
  if (got != nullptr) *got = 0;
  pvrRemoteDesc* d = nullptr;
  SpiFuncs* f = nullptr;
  int rc = DriveSession(drive, &d, &f);
  if (rc != 0) return rc;
  if (f->spiTapeReadLabel == nullptr) return 21;
  int bytes = 0;
  const int spiRc = f->spiTapeReadLabel(d->session, buffer, length, &bytes);
  if (got != nullptr) *got = bytes;
  TRACE(TR_PVRREMOTE, "READ LABEL operation performed on drive %s. bytes read=%d, rc=%d.\n", DriveName(drive), bytes,
        spiRc);
  return DetermineResult(spiRc);
}

// Readiness is tested by rewinding, so a call loses the tape position. Any failure, including a
// missing session, reads as 0, not ready.
int PvrRemoteTapeTestReady(MmsDriveDesc* drive) { return PvrRemoteTapeREW(drive) == 0 ? 1 : 0; }

// ---------------------------------------------------------------------------
// Device names and numbers
// ---------------------------------------------------------------------------

int PvrRemoteValidateDevice(void* descriptor, const char* device, int kind, char* information) {
  pvrRemoteDesc* d = Desc(descriptor);
  if (d == nullptr || device == nullptr) return 21;
  if (d->session == nullptr) {
    OUT_DIAG("Invalid remote session handle encountered.\n");
    return 21;
  }
  SpiFuncs* f = Funcs(d);
  if (f == nullptr || f->spiValidateDevice == nullptr) return 21;
  const bool library = kind == NA_DEST_LIBRARY;
  char corrected[65] = "";
  // A corrected name is asked for only for a drive; for a library the plug-in gets a null buffer
  // and information is left alone.
  const int spiRc = f->spiValidateDevice(d->session, device, library ? 1 : 0, library ? nullptr : corrected);
  // Up to 65 bytes are written, so the caller's buffer must be at least that large. This happens
  // before the code is examined, so a failed validation can leave an empty name there.
  if (!library && information != nullptr) std::snprintf(information, sizeof corrected, "%s", corrected);
  TRACE(TR_PVRREMOTE, "Validate device %s through data mover %s: rc=%d.\n", device, d->moverName, spiRc);
  // Validation has its own translation, apart from DetermineResult: 12 gives 76, 23 gives 75, and
  // other failures give 21.
  switch (spiRc) {
    case 0: return 0;
    case 12: return 76;
    case 23: return 75;
    default: return 21;
  }
}

int PvrRemoteValidateDevice(void* descriptor, const char* device, char* newName) {
  return PvrRemoteValidateDevice(descriptor, device, NA_DEST_DRIVE, newName);
}

// found becomes 1 only together with a number. A session or vector that cannot be used gives 21
// and a failed query gives 30; in both cases number is not written.
int PvrRemoteGetDevNo(MmsDriveDesc* drive, int* number, int* found) {
  if (found != nullptr) *found = 0;
  pvrRemoteDesc* d = drive != nullptr ? Desc(drive->remoteSession) : nullptr;
  if (d == nullptr || d->session == nullptr) {
    OUT_DIAG("The remote session is not open.\n");
    return 21;
  }
  SpiFuncs* f = Funcs(d);
  if (f == nullptr || f->spiConfigGetTapeInfo == nullptr) return 21;
  int value = 0;
  if (f->spiConfigGetTapeInfo(d->session, drive->device, &value) != 0) {
    OUT_DIAG("Cannot get device number for the drive %s.\n", drive->name);
    return 30;
  }
  if (number != nullptr) *number = value;
  if (found != nullptr) *found = 1;
  return 0;
}

// ---------------------------------------------------------------------------
// The control device of a library behind a data mover
// ---------------------------------------------------------------------------

namespace {

const char* LibName(const MmsAutoDesc* a) { return a->library != nullptr ? a->library->name : ""; }

// The session of the autochanger's library and its vector: 0, or 21 after
// the diagnostic.
int ChangerSession(MmsAutoDesc* a, pvrRemoteDesc** out, SpiFuncs** funcs) {
  // The session hangs on the library and not on the autochanger. After a 0, a and a->library are
  // non-null.
  pvrRemoteDesc* d = a != nullptr && a->library != nullptr ? Desc(a->library->remoteSession) : nullptr;
  if (d == nullptr) {
    OUT_DIAG("The PVR remote descriptor is NULL.\n");
    return 21;
  }
  if (d->session == nullptr) {
    OUT_DIAG("The remote session handle is NULL.\n");
    return 21;
  }
  *funcs = Funcs(d);
  if (*funcs == nullptr) return 21;
  *out = d;
  return 0;
}

// Also undoes a half-finished PvrRemoteOpenAuto. A failure is only logged, so the caller's own
// return code stands.
void CloseScsi(const MmsAutoDesc* a, pvrRemoteDesc* d, SpiFuncs* f) {
  const int rc = f->spiScsiClose != nullptr ? f->spiScsiClose(d->session) : 21;
  if (rc != 0) OUT_DIAG("Failed closing SCSI session for the library %s.  rc=%d\n", LibName(a), rc);
}

}  // namespace

// Opens the SCSI device, asks for its id and lun, then starts the remote ioctl path. A failure
// after the first step closes the SCSI device again and returns 30, and handle stays -1 until all
// three have worked.
int PvrRemoteOpenAuto(MmsAutoDesc* a, int, int, int* handle) {
  if (handle != nullptr) *handle = -1;
  pvrRemoteDesc* d = nullptr;
  SpiFuncs* f = nullptr;
  int rc = ChangerSession(a, &d, &f);
  if (rc != 0) return rc;
  // All entries are tested before anything is opened, so a 21 here leaves nothing to undo.
  // spiRemoteIoctl is not called in this function but is handed over as the executor.
  if (f->spiScsiOpen == nullptr || f->spiGetScsiState == nullptr || f->spiRemoteIoctl == nullptr) return 21;
  long spiRc = f->spiScsiOpen(d->session, a->dev);
  if (spiRc != 0) {
    TRACE(TR_PVRREMOTE, "Failed opening the remote SCSI device for the library %s(%s). rc=%ld.\n", LibName(a),
          a->dev, spiRc);
    return 30;
  }
  int scsiId = 0, lun = 0;
  spiRc = f->spiGetScsiState(d->session, &scsiId, &lun);
  if (spiRc != 0) {
    TRACE(TR_PVRREMOTE, "Failed obtaining SCSI id and lun id for library %s(%s). rc=%ld.\n", LibName(a), a->dev,
          spiRc);
    CloseScsi(a, d, f);
    return 30;
  }
  int opened = -1;
  VekRemoteOpenRecord open{};
  open.session = d->session;
  open.deviceType = 8;
  open.scsiId = static_cast<uint8_t>(scsiId);
  open.lun = static_cast<uint8_t>(lun);
  // Points to a local, so the caller's handle changes only after VekRemoteOpen has succeeded.
  open.handle = &opened;
  open.executor = f->spiRemoteIoctl;
  spiRc = VekRemoteOpen(open);
  if (spiRc != 0) {
    TRACE(TR_PVRREMOTE, "Failed starting IOCTL for library %s(%s).  rc=%ld.\n", LibName(a), a->dev, spiRc);
    CloseScsi(a, d, f);
    return 30;
  }
  TRACE(TR_PVRREMOTE, "The remote library %s(%s) is successfully opened. openHandle=%d\n", LibName(a), a->dev,
        opened);
  if (handle != nullptr) *handle = opened;
  return 0;
}

int PvrRemoteAutoIoctl(MmsAutoDesc* a, unsigned long request, void* record, int) {
  pvrRemoteDesc* d = nullptr;
  SpiFuncs* f = nullptr;
  int rc = ChangerSession(a, &d, &f);
  if (rc != 0) return rc;
  // a->handle must hold the handle that PvrRemoteOpenAuto gave out; a negative one, such as its
  // -1, means that the device is not open.
  if (a->handle < 0) {
    OUT_DIAG("The remote handle is not passed.\n");
    return 21;
  }
  if (f->spiRemoteIoctl == nullptr) return 21;
  // The request is passed on as 32 bits. Any failure becomes 30, with the detailed code only in
  // the trace.
  const long ddRc = VekRemoteIoctl(d->session, a->handle, static_cast<uint32_t>(request), record, f->spiRemoteIoctl);
  if (ddRc != 0) {
    TRACE(TR_PVRREMOTE, "Failed executing the remote IOCTL for the I/O op %.8X\n for library %s(%s). rc=%ld\n",
          static_cast<unsigned>(request), LibName(a), a->dev, ddRc);
    return 30;
  }
  return 0;
}

// Closes in the reverse order of the opening: the remote handle first, then the SCSI device. If
// the first step fails, message 8878 is given and the SCSI device is not touched. The data mover's
// session stays open either way.
void PvrRemoteCloseAuto(MmsAutoDesc* a) {
  if (a == nullptr) return;
  if (VekRemoteClose(a->handle) != 0) {
    outMsgf(8878, LibName(a), a->dev);
    return;
  }
  pvrRemoteDesc* d = a->library != nullptr ? Desc(a->library->remoteSession) : nullptr;
  SpiFuncs* f = d != nullptr && d->session != nullptr ? Funcs(d) : nullptr;
  // A missing session, vector or entry is reported with 8879, just like a close that fails, since
  // the SCSI device was not closed in any of these cases.
  if (f == nullptr || f->spiScsiClose == nullptr || f->spiScsiClose(d->session) != 0) outMsgf(8879, LibName(a), a->dev);
}

// ---------------------------------------------------------------------------
// Platform functions without work on this platform
// ---------------------------------------------------------------------------

int psInitSrvFree(void* record) {
  // The caller's record must be at least 108 bytes long; a null one is accepted.
  if (record != nullptr) std::memset(record, 0, 108);
  return 0;
}

// Answers 33 without writing the output, so callers must not use the buffer afterwards.
int psFindDatamoverAddr(const char*, char*) { return 33; }

// Leaves the output untouched, so a caller that reads it must have set it beforehand.
void psGetDeviceName(const char*, char*) {}
