// The NAS device type: labels written and read through the data mover,
// file-number positions, one tape mark per backup image, and the class
// attributes of NAS classes. See device/nas.h and device/README.md ("NAS
// volumes").
#include <cstdio>
#include <cstring>

#include "device/nas.h"
#include "device/pvr_calls.h"
#include "device/pvr_int.h"
#include "device/pvr_tape.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tr.h"
#include "device/pvr_media.h"

namespace {

constexpr int kMaxName = 32;
// Marks a position that is not known. NasGetPos refuses while it stands, and NasFlush does not
// count up from it.
constexpr int32_t kUnknown = -15;
// Two four-byte fields, as BuildPos lays them out; NasPos refuses a position of another length.
constexpr int kPositionLength = 8;

// State of one mounted volume, owned by the mount point through mp->volume: allocated by NasOpen
// and released by FreeVolume after a dismount or a failed open.
struct NasVolDesc {
  int32_t lastOp;
  int32_t flags[2];
  int32_t error;
  // Set by NasWrite and cleared by NasFlush; while it is 1 the current image still lacks its tape
  // mark.
  int32_t imageOpen;
  int32_t reserved;
  // File 0 is the label group and file 1 begins after its tape mark, so 1 is the first place for
  // data.
  int32_t currentFile;
  int32_t reserved2;
  // Labels are fixed blocks of kLabelSize bytes without a terminator; compare or print them with
  // an explicit length.
  char vol1[kLabelSize];
  char hdr1[kLabelSize];
  char hdr2[kLabelSize];
  char uhl1[kLabelSize];
  char dsn[48];
  int32_t fourthLabel;
};

// Null means that nothing is mounted, as FreeVolume clears the pointer; the operations below test
// for it.
NasVolDesc* Vol(pvrMountDesc* mp) { return mp != nullptr ? static_cast<NasVolDesc*>(mp->volume) : nullptr; }

// Gives an empty string for a missing drive or name, so the result can go straight to "%s".
const char* DriveString(const MmsDriveDesc* d) {
  const char* s = d != nullptr ? pvrlib::MmsGetDriveString(d) : nullptr;
  return s != nullptr ? s : "";
}

// The buffer must have room for PVR_VOLATTR_SIZE bytes, whatever length the caller passed in,
// because all of them are cleared first.
void WriteAttributes(char* attr, int* attrLen, uint32_t format) {
  std::memset(attr, 0, PVR_VOLATTR_SIZE);
  SetFour(attr, 5);
  SetFour(attr + 4, format);
  SetFour(attr + 24, 1);
  *attrLen = PVR_VOLATTR_SIZE;
}

// NAS volumes are reported as one-sided, with the capacity estimate of the device class, or zero
// when the mount point has no class. Either output may be null.
void Capacity(const pvrMountDesc* mp, int* twoSided, HiLo64* estCapacity) {
  if (twoSided != nullptr) *twoSided = 0;
  if (estCapacity != nullptr) *estCapacity = mp->devClass != nullptr ? mp->devClass->estCapacity : HiLo64{0, 0};
}

// The file number is stored with PvrSetLong at offset 4, and NasPos reads it back with PvrGetLong;
// the two must change together.
void BuildPos(char* position, int* length, int32_t file) {
  const uint32_t one = 1;
  std::memcpy(position, &one, 4);
  PvrSetLong(position + 4, static_cast<uint32_t>(file));
  *length = kPositionLength;
}

// Common answer of the operations a NAS volume does not take part in: a diagnostic with the
// function's name, then 21.
int Refused(const char* name) {
  OUT_DIAG("In %s(): server internal error - invalid invocation for NAS device type.\n", name);
  return 21;
}

void FreeVolume(pvrMountDesc* mp) {
  if (mp->volume != nullptr) PK_FREE(mp->volume);
  mp->volume = nullptr;
}

// Reads the label group from the start of the tape into the four labels
// (ASCII): 0, 20 for a label that is not the one expected, or the code of
// the failed operation.
int ReadLabelBlocks(MmsDriveDesc* drive, char* vol1, char* hdr1, char* hdr2, char* uhl1, int* fourthLabel) {
  TRACE(TR_PVRREMOTE, "Reading label blocks from drive %s.\n", DriveString(drive));
  *fourthLabel = 0;
  // Blanks come first, so a label that is absent from the tape reads as spaces and not as
  // leftovers of an earlier volume.
  std::memset(vol1, ' ', kLabelSize);
  std::memset(hdr1, ' ', kLabelSize);
  std::memset(hdr2, ' ', kLabelSize);
  std::memset(uhl1, ' ', kLabelSize);
  int rc = PvrRemoteTapeREW(drive);
  if (rc != 0) return rc;
  int got = 0;
  // Reads one block into label and leaves its byte count in got, which whole() checks next. Each
  // whole() must therefore follow the read it belongs to. A short block overwrites just the front
  // of the blank-filled label.
  auto read = [&](char* label) {
    char block[kLabelSize] = {};
    got = 0;
    const int r = PvrRemoteTapeReadLabel(drive, block, kLabelSize, &got);
    if (r == 0 && got > 0) {
      ConvertToAscii(reinterpret_cast<unsigned char*>(block), got);
      std::memcpy(label, block, static_cast<size_t>(got < kLabelSize ? got : kLabelSize));
    }
    return r;
  };
  // Accepts a label that has the full length and starts with the four expected characters. The
  // text is already ASCII here, converted by read.
  auto whole = [&](const char* label, const char* signature) {
    if (got < kLabelSize) {
      TRACE(TR_PVRREMOTE, "Read %d bytes, expecting %d.\n", got, kLabelSize);
      return false;
    }
    return std::memcmp(label, signature, 4) == 0;
  };
  if ((rc = read(vol1)) != 0) return rc;
  if (!whole(vol1, "VOL1")) return 20;
  rc = read(hdr1);
  // A tape mark straight after VOL1 ends the group with success, leaving the other labels blank.
  if (rc == 2 || rc == 3) {
    TRACE(TR_PVRREMOTE, "Encountered tape mark - HRD1 and HRD2 are optional; expected behavior.\n");
    return 0;
  }
  if (rc != 0) return rc;
  if (!whole(hdr1, "HDR1")) return 20;
  rc = read(hdr2);
  if (rc == 2 || rc == 3) {
    TRACE(TR_PVRREMOTE, "Encountered tape mark - HRD1 and HRD2 are optional; expected behavior.\n");
    return 0;
  }
  if (rc != 0) return rc;
  if (!whole(hdr2, "HDR2")) return 20;
  rc = read(uhl1);
  if (rc == 2) {
    TRACE(TR_PVRREMOTE, "Encountered tape mark - UHL1 is optional; expected behavior.\n");
    return 0;
  }
  if (rc != 0) return rc;
  // Noted from the length alone, before the signature test, so it can be 1 even when the function
  // then answers 20.
  if (got == kLabelSize) *fourthLabel = 1;
  if (!whole(uhl1, "UHL1")) return 20;
  char rest[kLabelSize];
  // Reads past the tape mark that closes a group of four labels, so the tape stands at file 1 as
  // it does when the mark came in place of UHL1. The result does not affect the return code.
  if (read(rest) == 2) TRACE(TR_PVRREMOTE, "Encountered tape mark -- expected behavior.\n");
  return 0;
}

// ---------------------------------------------------------------------------
// Volume operations
// ---------------------------------------------------------------------------

int NasOpen(pvrMountDesc* mp, const char* volName, int volNameLen, int, int mountMode, int use, int empty, int,
            int* twoSided, HiLo64* estCapacity, char* attr, int* attrLen, const char* poolName, int volId, int) {
  if (pvr::CheckVolAttribs(empty, use, attr, attrLen, "~") != 0) return 21;
  mp->volume = nullptr;
  // Checked before the copy into name and in line with the kMaxName limit that NasWriteLabel
  // applies.
  if (volNameLen > kMaxName) {
    TRACE(TR_PVRREMOTE, "Volume name length (%d) longer than expected (%d).\n", volNameLen, kMaxName);
    return 21;
  }
  // Without a name this is a scratch request: the mount starts from the placeholder SCRTCH and the
  // second field of the request is 1.
  const bool named = volNameLen > 0 && volName != nullptr;
  char name[MMS_VOLNAME_SIZE] = "";
  if (named) std::memcpy(name, volName, static_cast<size_t>(volNameLen));
  else std::snprintf(name, sizeof name, "SCRTCH");
  TRACE(TR_PVRREMOTE, "Opening tape volume %s\n", name);
  auto* v = static_cast<NasVolDesc*>(PK_ALLOC(sizeof(NasVolDesc)));
  if (v == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "NasVolDesc", static_cast<int>(sizeof(NasVolDesc)));
    return 20;
  }
  std::memset(v, 0, sizeof *v);
  v->reserved = kUnknown;
  v->currentFile = kUnknown;
  PvrTapeBuildDSN(v->dsn, mp->devClass != nullptr ? mp->devClass->prefix : "", use, volId);
  // Attached before the mount call, which receives mp; from here each failure path has to release
  // it with FreeVolume.
  mp->volume = v;
  const int32_t format = mp->devClass != nullptr ? mp->devClass->format : 0;
  MmsMountReq request{0, named ? 0 : 1, empty, use, format, mountMode};
  int rc = pvrlib::MmsMountVolume(name, poolName, &request, mp);
  if (rc != 0) {
    // The drive is detached with its session pointer cleared, so the mount point keeps no hold on
    // a drive after a failed mount.
    if (mp->drive != nullptr) {
      mp->drive->remoteSession = nullptr;
      mp->drive = nullptr;
    }
    FreeVolume(mp);
    return rc;
  }
  // An empty volume gets a fresh label before use. If that fails the volume is dismounted again
  // and 4 is returned; a failing dismount is just traced, and the mount point is cleared all the
  // same.
  if (empty != 0) {
    rc = mp->drive != nullptr ? PvrWriteLabel(mp->drive, name, 0) : 30;
    if (rc != 0) {
      outMsgf(8806, name, mp->devClass != nullptr ? mp->devClass->library : "");
      MmsDriveDesc* drive = mp->drive;
      const int drc = pvrlib::MmsDismountVolume(drive, name, mp);
      if (drc != 0)
        TRACE(TR_PVRREMOTE, "Failed dismounting volume %s from drive %s. rc=%d.\n", name, DriveString(drive), drc);
      FreeVolume(mp);
      mp->drive = nullptr;
      return 4;
    }
  }
  v->currentFile = 1;
  TRACE(TR_PVRREMOTE, "Opened tape volume %s.  Positioned at file %d\n", name, static_cast<int>(v->currentFile));
  // Measured from name and not taken from volNameLen, which is 0 for a scratch request.
  const size_t length = strnlen(name, kMaxName);
  std::memcpy(mp->volName, name, length);
  mp->volName[length] = '\0';
  mp->volNameLen = static_cast<int32_t>(length);
  Capacity(mp, twoSided, estCapacity);
  // Attributes are written for an empty volume alone; one that already holds data keeps those the
  // caller passed.
  if (empty != 0 && attr != nullptr && attrLen != nullptr) WriteAttributes(attr, attrLen, static_cast<uint32_t>(format));
  return 0;
}

// Takes up a volume that is still mounted, without moving the tape or writing a label.
int NasReopen(pvrMountDesc* mp, int, int use, int empty, int, int* twoSided, HiLo64* estCapacity, char* attr,
              int* attrLen) {
  if (pvr::CheckVolAttribs(empty, use, attr, attrLen, "~") != 0) return 21;
  NasVolDesc* v = Vol(mp);
  if (v == nullptr) return 21;
  v->lastOp = 0;
  // After use for a client the position is no longer relied on: it becomes unknown, and NasGetPos
  // answers 30 until NasPos or NasReadLabel sets it again.
  if (mp->forClient != 0) {
    v->flags[0] = v->flags[1] = 0;
    v->reserved = kUnknown;
    v->currentFile = kUnknown;
  }
  Capacity(mp, twoSided, estCapacity);
  if (empty != 0 && attr != nullptr && attrLen != nullptr)
    WriteAttributes(attr, attrLen, static_cast<uint32_t>(mp->devClass != nullptr ? mp->devClass->format : 0));
  return 0;
}

int NasGetHomePos(pvrMountDesc* mp, char* position, int* length) {
  TRACE(TR_PVRREMOTE, "GetHomePosition of NAS volume %s.\n", mp->volName);
  BuildPos(position, length, 1);
  return 0;
}

// Fills position even on failure, with file 0, but the 30 tells the caller not to use it. The tape
// is not moved or asked; the answer is the count kept in currentFile.
int NasGetPos(pvrMountDesc* mp, char* position, int* length) {
  NasVolDesc* v = Vol(mp);
  if (v == nullptr || v->currentFile == kUnknown) {
    TRACE(TR_PVRREMOTE, "For tape volume %s: not positioned correctly.\n", mp->volName);
    BuildPos(position, length, 0);
    return 30;
  }
  TRACE(TR_PVRREMOTE, "Position of NAS volume %s is %d.\n", mp->volName, static_cast<int>(v->currentFile));
  BuildPos(position, length, v->currentFile);
  return 0;
}

int NasPos(pvrMountDesc* mp, const char* position, int length, HiLo64*) {
  NasVolDesc* v = Vol(mp);
  if (v == nullptr || position == nullptr || length != kPositionLength || mp->drive == nullptr) return 21;
  const int32_t file = static_cast<int32_t>(PvrGetLong(position + 4));
  TRACE(TR_PVRREMOTE, "Positioning NAS volume %s to %d.\n", mp->volName, static_cast<int>(file));
  // Unknown while the tape moves, so an error in the rewind or the spacing leaves no stale file
  // number behind.
  v->currentFile = kUnknown;
  int rc = PvrRemoteTapeREW(mp->drive);
  if (rc != 0) {
    OUT_DIAG("Error %d rewinding NAS volume %s for tape positioning.~", rc, mp->volName);
    return 30;
  }
  // Counting starts at the beginning of the tape: file 1 means a rewind and one tape mark forward,
  // past the labels, and file 3 means three marks. File 0 stops after the rewind.
  if (file > 0 && (rc = PvrRemoteTapeFSF(mp->drive, file)) != 0) {
    OUT_DIAG("Error %d positioning NAS volume %s.~", rc, mp->volName);
    return 30;
  }
  v->currentFile = file;
  return 0;
}

int NasRead(pvrMountDesc*, void*, int, int*) { return Refused("NasRead"); }

// Moves no data, as the buffer parameter goes unused: it records that an image is open and logs
// the kilobytes the data mover reported. taken equals kbytes when the logging succeeds and 0
// otherwise.
int NasWrite(pvrMountDesc* mp, const void*, int kbytes, int* taken) {
  if (taken != nullptr) *taken = 0;
  NasVolDesc* v = Vol(mp);
  if (v == nullptr) {
    OUT_DIAG("The pointer to NasVolDesc is NULL in mount point.\n");
    return 21;
  }
  TRACE(TR_PVRREMOTE, "In NasWrite, mpP is %p, kbytes is %d\n", static_cast<void*>(mp), kbytes);
  if (kbytes <= 0) return 0;
  // Set before the logging call, so an image whose count could not be logged still gets its tape
  // mark from NasFlush.
  v->imageOpen = 1;
  const int rc = pvrlib::MmsLogBytesProcessed(mp->drive, kbytes);
  if (rc == 0 && taken != nullptr) *taken = kbytes;
  return rc;
}

// Ends the open image with one tape mark. Starting at file 1, a write and a flush lead to file 2;
// a second flush finds imageOpen at 0 and writes nothing.
int NasFlush(pvrMountDesc* mp) {
  NasVolDesc* v = Vol(mp);
  if (v == nullptr) {
    OUT_DIAG("The pointer to NasVolDesc is NULL in mount point.\n");
    return 21;
  }
  if (v->imageOpen == 0) return 0;
  TRACE(TR_PVRREMOTE, "NasFlush: EOF needs to be written\n");
  // On failure imageOpen stays 1 and the file number stays as it was, so a later flush tries the
  // mark again.
  if (PvrRemoteTapeWEOF(mp->drive) != 0) return 30;
  if (v->currentFile != kUnknown) ++v->currentFile;
  v->imageOpen = 0;
  TRACE(TR_PVRREMOTE, "Volume %s now positioned to %d\n", mp->volName, static_cast<int>(v->currentFile));
  return 0;
}

// Calling it again after a successful dismount does no harm: the volume pointer is null by then
// and the answer is 0.
int NasDismount(pvrMountDesc* mp) {
  NasVolDesc* v = Vol(mp);
  if (v == nullptr) {
    TRACE(TR_PVRREMOTE, "The tape volume %s has already been dismounted.\n", mp->volName);
    return 0;
  }
  MmsDriveDesc* d = mp->drive;
  // Before the volume leaves a loaded drive, its label is read back and compared with the name on
  // record. A read failure or another name gives a message and does not stop the dismount.
  if (d != nullptr && mp->mountMode == 1 && v->error == 0 && d->state == MMS_DRIVE_LOADED) {
    const char* type = PvrDevTypeString(d->pathDevType);
    outMsgf(8336, type, mp->volName, DriveString(d));
    int fourth = 0;
    int rc = 5;
    // Code 5 alone is tried again, at most four reads in all; each one begins with its own rewind
    // inside ReadLabelBlocks.
    for (int attempt = 0; attempt < 4 && rc == 5; ++attempt)
      rc = ReadLabelBlocks(d, v->vol1, v->hdr1, v->hdr2, v->uhl1, &fourth);
    if (rc != 0) {
      outMsgf(8355, mp->volName, DriveString(d));
    } else {
      char name[kMaxName + 1];
      pvr::CopyVolId(v->vol1, v->uhl1, name);
      if (std::strcmp(name, mp->volName) != 0) outMsgf(8339, type, mp->volName, DriveString(d), name);
    }
  }
  const int rc = pvrlib::MmsDismountVolume(d, mp->volName, mp);
  // A failed dismount keeps the volume and drive pointers, so the caller can try again with the
  // same mount point.
  if (rc != 0) return rc;
  FreeVolume(mp);
  mp->drive = nullptr;
  return 0;
}

// New data goes where the tape already stands, so the append position is the current one, and 30
// when that is unknown. Nothing is skipped, hence no wasted space.
int NasSeekAppendPos(pvrMountDesc* mp, char* position, int* length, HiLo64* wasted) {
  if (wasted != nullptr) *wasted = HiLo64{0, 0};
  return NasGetPos(mp, position, length);
}

int NasQueryWaste(pvrMountDesc*, const char*, int, HiLo64*) { return Refused("NasQueryWaste"); }
int NasSkipForward(pvrMountDesc*, uint32_t, uint32_t) { return Refused("NasSkipForward"); }
int NasPrepareClose(pvrMountDesc*) { return Refused("NasPrepareClose"); }

// ---------------------------------------------------------------------------
// Services
// ---------------------------------------------------------------------------

int NasValidateAttribs(int, pvrClassDesc* existing, DevClassAttrib* items, int* count, int* badIndex) {
  if (items == nullptr || count == nullptr || badIndex == nullptr) return 21;
  TRACE(TR_PVRREMOTE, "Validating attribs for DEFINE or UPDATE DEVCLASS.\n");
  bool retention = false, capacity = false, library = false;
  for (int i = 0; i < *count; ++i) {
    const int index = items[i].index;
    // FORMAT, MAXCAPACITY, DRIVELETTER and indexes above LIBRARY are not accepted for this device
    // type; the first one found is reported through badIndex with 42.
    if (index == PVR_ATTR_FORMAT || index == PVR_ATTR_MAXCAPACITY || index == PVR_ATTR_DRIVELETTER ||
        index > PVR_ATTR_LIBRARY) {
      *badIndex = index;
      return 42;
    }
    if (index == PVR_ATTR_MOUNTRETENTION) {
      // A NAS class may state only a mount retention of 0; another value gives 41.
      if (pvr::AttribInt(items[i]) != 0) {
        *badIndex = PVR_ATTR_MOUNTRETENTION;
        return 41;
      }
      retention = true;
    }
    if (index == PVR_ATTR_ESTCAPACITY) capacity = true;
    if (index == PVR_ATTR_LIBRARY) library = true;
  }
  // An update may give any subset, while a new class needs all three. The first one missing is
  // named with 40: retention and library without a capacity gives PVR_ATTR_ESTCAPACITY.
  if (existing != nullptr || (retention && capacity && library)) return 0;
  *badIndex = !retention ? PVR_ATTR_MOUNTRETENTION : !capacity ? PVR_ATTR_ESTCAPACITY : PVR_ATTR_LIBRARY;
  return 40;
}

int NasExtractAttribs(const DevClassAttrib* items, int count, DevClassAttrRecord* r, int defaults) {
  // ESTCAPACITY has no default because NasValidateAttribs demands it for a new class. FORMAT
  // stands here but not in accepted, in line with its refusal there.
  const uint32_t defaultMask = PvrAttrBit(PVR_ATTR_FORMAT) | PvrAttrBit(PVR_ATTR_MOUNTWAIT) |
                               PvrAttrBit(PVR_ATTR_MOUNTLIMIT) | PvrAttrBit(PVR_ATTR_MOUNTRETENTION) |
                               PvrAttrBit(PVR_ATTR_PREFIX) | PvrAttrBit(PVR_ATTR_LIBRARY);
  const uint32_t accepted = PvrAttrBit(PVR_ATTR_DEVTYPE) | PvrAttrBit(PVR_ATTR_MOUNTWAIT) |
                            PvrAttrBit(PVR_ATTR_MOUNTLIMIT) | PvrAttrBit(PVR_ATTR_MOUNTRETENTION) |
                            PvrAttrBit(PVR_ATTR_ESTCAPACITY) | PvrAttrBit(PVR_ATTR_PREFIX) |
                            PvrAttrBit(PVR_ATTR_LIBRARY);
  return pvr::ExtractClassAttribs(items, count, r, defaults, defaultMask, accepted, "ORVA");
}

int NasDeleteVolume(pvrClassDesc* cls, const char* volName) {
  TRACE(TR_PVRREMOTE, "Deleting volume %s from library %s.\n", volName, cls->library);
  return PvrGtsDeleteVolume(cls, volName);
}

int NasRejectVolume(pvrClassDesc* cls, const char* volName) {
  TRACE(TR_PVRREMOTE, "Rejecting volume %s from library %s.\n", volName, cls->library);
  return PvrGtsRejectVolume(cls, volName);
}

int NasTestReady(MmsDriveDesc* drive, pvrMountDesc*) { return PvrRemoteTapeTestReady(drive); }

// Repeats the unload at most four times while the answer is 5; whatever other error remains is
// reported as 30.
int NasEjectVolume(MmsDriveDesc* drive, pvrMountDesc* mp) {
  TRACE(TR_PVRREMOTE, "Ejecting volume from drive %s.\n", DriveString(drive));
  if (NasVolDesc* v = Vol(mp)) v->lastOp = 0;
  int rc = 5;
  for (int attempt = 0; attempt < 4 && rc == 5; ++attempt) rc = PvrRemoteTapeOFF(drive);
  return rc == 0 ? 0 : 30;
}

int NasReadLabel(MmsDriveDesc* drive, pvrMountDesc* mp, char* nameOut, void* flag) {
  TRACE(TR_PVRREMOTE, "Reading label in drive %s.\n", DriveString(drive));
  // The mount point may have no volume, so the label can be read from a drive alone; the name
  // still comes back through nameOut.
  NasVolDesc* v = Vol(mp);
  if (v != nullptr) {
    v->currentFile = kUnknown;
    v->lastOp = 0;
  }
  char vol1[kLabelSize], hdr1[kLabelSize], hdr2[kLabelSize], uhl1[kLabelSize];
  int fourth = 0;
  const int rc = ReadLabelBlocks(drive, vol1, hdr1, hdr2, uhl1, &fourth);
  // Stored even when the read failed, unlike the labels, which are copied only after a complete
  // success.
  if (v != nullptr) v->fourthLabel = fourth;
  if (rc != 0) return 30;
  char name[kMaxName + 1];
  pvr::CopyVolId(vol1, uhl1, name);
  // nameOut needs room for kMaxName + 1 characters.
  if (nameOut != nullptr) std::strcpy(nameOut, name);
  if (flag != nullptr) *static_cast<int*>(flag) = 0;
  if (v != nullptr) {
    // ReadLabelBlocks has read up to the end of the label group, so the tape is at the first data
    // file.
    v->currentFile = 1;
    std::memcpy(v->vol1, vol1, kLabelSize);
    std::memcpy(v->hdr1, hdr1, kLabelSize);
    std::memcpy(v->hdr2, hdr2, kLabelSize);
    std::memcpy(v->uhl1, uhl1, kLabelSize);
  }
  return 0;
}

int NasWriteLabel(MmsDriveDesc* drive, const void* label, int) {
  const char* name = static_cast<const char*>(label);
  // Looks one character beyond the limit, so a 33-character name gives 33 and is refused while 32
  // passes.
  const size_t n = name != nullptr ? strnlen(name, kMaxName + 1) : 0;
  if (n < 1 || n > static_cast<size_t>(kMaxName)) {
    outMsgf(8817, name != nullptr ? name : "", kMaxName);
    return 30;
  }
  // In tape order: VOL1, HDR1, HDR2, UHL1. The builder fills the first and last, PvrTapeSetLabels
  // the two between.
  char labels[4][kLabelSize];
  PvrTapeBuildVolumeLabels(name, labels[0], labels[3]);
  PvrTapeSetLabels(labels[0], labels[1], labels[2], " ", 0, 0);
  // A name of up to six characters gets three labels; a longer one also needs UHL1, from which
  // pvr::CopyVolId is given the text when the label is read.
  const bool longName = n > 6;
  TRACE(TR_PVRREMOTE, "Write label blocks to volume %s using drive %s:\n%.80s\n %.80s\n %.80s\n %.80s\n", name,
        DriveString(drive), labels[0], labels[1], labels[2], labels[3]);
  // Converted after the trace, which needs readable text; ReadLabelBlocks turns the blocks back to
  // ASCII.
  for (auto& l : labels) ConvertToEbcdic(reinterpret_cast<unsigned char*>(l), kLabelSize);
  if (PvrRemoteTapeREW(drive) != 0) return 30;
  for (int i = 0; i < (longName ? 4 : 3); ++i) {
    int written = 0;
    if (PvrRemoteTapeWriteLabel(drive, labels[i], kLabelSize, &written) != 0 || written != kLabelSize) return 30;
  }
  // This mark closes the label group and makes what follows file 1, the number that NasOpen and
  // NasGetHomePos use.
  if (PvrRemoteTapeWEOF(drive) != 0) return 30;
  drive->priorWriteFailed = 0;
  return 0;
}

// Takes just the 20-byte form with version 3 and rewrites it in place in the layout of
// WriteAttributes; everything else gives 21.
int NasConvVolAttr(int, unsigned char* attr, int* attrLen) {
  const int length = attrLen != nullptr ? *attrLen : 0;
  uint16_t version = 0;
  if (attr != nullptr && length >= 2) std::memcpy(&version, attr, 2);
  if (version != 3 || length != 20) {
    OUT_DIAG("Bad volume attributes: version=%d, volAttrLen=%d.\n", static_cast<int>(version), length);
    return 21;
  }
  // Saved first, because WriteAttributes clears the whole buffer before it puts the format back.
  uint32_t format = 0;
  std::memcpy(&format, attr + 4, 4);
  WriteAttributes(reinterpret_cast<char*>(attr), attrLen, format);
  return 0;
}

}  // namespace

int NasForceEOD(pvrMountDesc*) { return Refused("NasForceEOD"); }
int NasGetVolInfo(int, void*, void*) { return Refused("NasGetVolInfo"); }

// The designators must keep the order of the members in PvrCallVectorIO, or the initialiser does
// not compile. Read, QueryWaste, SkipForward and PrepareClose lead to Refused, while the null
// slots have no function at all.
const PvrCallVectorIO NasVectorIO = {
    .Open = NasOpen,
    .Reopen = NasReopen,
    .GetHomePos = NasGetHomePos,
    .GetPos = NasGetPos,
    .Pos = NasPos,
    .Read = NasRead,
    .Write = NasWrite,
    .Flush = NasFlush,
    .Dismount = NasDismount,
    .SeekAppendPos = NasSeekAppendPos,
    .QueryWaste = NasQueryWaste,
    .AccessSide = nullptr,
    .SkipForward = NasSkipForward,
    .PrepareClose = NasPrepareClose,
    .ForceEOD = nullptr,
    .SetPos = nullptr,
};

// Name matching and drive names come from the shared PvrGts routines; label, eject and ready tests
// use the data mover versions above. The member order of the struct applies here too.
const PvrCallVectorGen NasVectorGen = {
    .ResolveVolName = PvrGtsResolveVolName,
    .MatchVolName = PvrGtsMatchVolName,
    .ValidateAttribs = NasValidateAttribs,
    .ExtractAttribs = NasExtractAttribs,
    .DeleteVolume = NasDeleteVolume,
    .RejectVolume = NasRejectVolume,
    .GetDriveName = PvrGtsGetDriveName,
    .GetModel = nullptr,
    .TestReady = NasTestReady,
    .EjectVolume = NasEjectVolume,
    .ReadLabel = NasReadLabel,
    .WriteLabel = NasWriteLabel,
    .AutoLoadScratch = nullptr,
    .DisplayMessage = nullptr,
    .GetVolInfo = nullptr,
    .ConvVolAttr = NasConvVolAttr,
    .DecodeSense = nullptr,
    .ErrorHandler = nullptr,
};
