// The library operations of a 661X library: one function code and its
// parameter block per request to the library manager, through a control
// point of the library; the retry and error rules of issuing one, the wait
// for the completion of an asynchronous one, the wrappers that mount,
// dismount, set categories and query, and the drives' device numbers.
#include <cstdio>
#include <cstring>

#include "device/ps_ext.h"
#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "library/flag_int.h"
#include "library/mm_int.h"

namespace mm::flag {

namespace {

// One ExecuteLibOp call can pause on two separate counts: a single general retry, and up to
// kBusyRetries pauses while the library reports itself busy.
constexpr int kRetryPauseMs = 15 * 1000;
constexpr int kBusyRetries = 5760;  // 24 hours of 15-second pauses

// Builds a fresh extension by value from the control point's present name and handle, with the
// rest zeroed. Whatever a call writes into it is lost unless the caller copies it back, as
// OpenControlPoint does with the descriptor.
FlagLibExtension ExtensionOf(const MmsAutoDesc* cp) {
  FlagLibExtension e{};
  StrCopyCut(e.vtrkName, sizeof e.vtrkName, cp->dev);
  e.vtrkFd = cp->handle;
  return e;
}

// Gives an empty string, not null, for a control point without a library, so the messages always
// have text to format.
const char* LibName(const MmsAutoDesc* cp) {
  return cp != nullptr && cp->library != nullptr ? cp->library->name : "";
}

// Takes the MMS mutex itself. Code that already holds it, as in LibMount, writes drive->state
// directly.
void SetState(MmsDriveDesc* drive, int state) {
  MmsLockMutex();
  drive->state = state;
  MmsUnlockMutex();
}

// Gives -1 both for a drive without a FLAG part and for one whose number has not been looked up
// yet.
int32_t DeviceNumberOf(const MmsDriveDesc* drive) {
  const FlagDrivePart* p = DrivePart(drive);
  return p != nullptr ? p->deviceNumber : -1;
}

// Counts as success only when the call returns 0 and also yields a control point, so callers may
// use *cp without a further test. Each success must be paired with one Release.
int Acquire(MmsLibDesc* library, MmsAutoDesc** cp) {
  *cp = nullptr;
  if (library == nullptr) return MMS_RC_INTERNAL;
  return MmsAcquireAuto(library, 1, OpenControlPoint, cp) == 0 && *cp != nullptr ? 0 : MMS_RC_INTERNAL;
}

void Release(MmsAutoDesc* cp) { MmsReleaseAuto(cp, CloseControlPoint); }

// A demount of the drive's device number, waiting allowed.
int Demount(MmsAutoDesc* cp, int32_t deviceNumber, int quiet) {
  // The volume field is left all blanks, so the request names only the device.
  uint8_t block[FLAG_MOUNT_SIZE] = {};
  PutHost32(block, op::MOUNT_DEVICE, deviceNumber);
  PutVolume(block, op::MOUNT_VOLUME, nullptr);
  return ExecuteLibOp(cp, FLAG_OP_DEMOUNT, block, sizeof block, 1, quiet);
}

// Issued with waiting allowed and quiet set: a busy library is waited for, and a failure does not
// produce the general message 8301.
int SetDevCatOn(MmsAutoDesc* cp, MmsDriveDesc* drive, uint16_t category) {
  TRACE(TR_MMSFLAG, "For drive %s (dev %.8X) in library %s, setting device category %d (%.4X).\n", drive->name,
        static_cast<unsigned>(DeviceNumberOf(drive)), drive->library->name, category, category);
  uint8_t block[FLAG_SET_DEVCAT_SIZE] = {};
  PutHost32(block, op::DEVCAT_DEVICE, DeviceNumberOf(drive));
  PutHost32(block, op::DEVCAT_VALUE, 128);
  PutHost16(block, op::DEVCAT_CATEGORY, category);
  return ExecuteLibOp(cp, FLAG_OP_SET_DEVCAT, block, sizeof block, 1, 1);
}

int QueryDevDataOn(MmsAutoDesc* cp, MmsDriveDesc* drive, char* volume, uint8_t* status, uint16_t* category) {
  TRACE(TR_MMSFLAG, "Querying device data for drive %s (dev %.8X) in library %s.\n", drive->name,
        static_cast<unsigned>(DeviceNumberOf(drive)), drive->library->name);
  FlagDrivePart* part = DrivePart(drive);
  if (part == nullptr) return MMS_RC_INTERNAL;
  // The number is looked up on first use and kept in the drive part. Later queries find it there
  // and skip both the lookup and the category setting.
  if (part->deviceNumber == -1) {
    int32_t number = -1, second = 0;
    // A drive that is not open passes -1 here, which makes FindDevNo open it for the question and
    // close it again.
    if (FindDevNo(drive, &number, &second, drive->fd) != 0) return FLAG_RC_NO_DEVICE;
    // Must be stored before SetDevCatOn runs, because that reads the number back through
    // DeviceNumberOf.
    part->deviceNumber = number;
    part->second = second;
    if (int rc = SetDevCatOn(cp, drive, drive->library->scratchCategory); rc != 0) return rc;
  }
  uint8_t block[FLAG_QUERY_SIZE] = {};
  PutHost32(block, op::QUERY_DEVICE, part->deviceNumber);
  PutHost32(block, op::QUERY_TYPE, op::QUERY_DEVICE_DATA);
  int rc = ExecuteLibOp(cp, FLAG_OP_QUERY, block, sizeof block, 0, 0);
  if (rc != 0) return rc;
  // Six characters and the terminator. A caller's volume buffer needs the same 7 bytes.
  char name[7];
  GetVolume(block, op::DEV_VOLUME, 6, name);
  // Request fields are written in host order, but this reply field is read high byte first; the
  // two accessors are not interchangeable.
  const uint16_t cat = GetBig16(block, op::DEV_CATEGORY);
  if (volume != nullptr) StrCopyCut(volume, 7, name);
  if (status != nullptr) *status = block[op::DEV_STATUS];
  if (category != nullptr) *category = cat;
  TRACE(TR_MMSFLAG, "Query Device Data results: volname = %s, mountedCat = %.4X.\n", name, cat);
  return 0;
}

// For the eject and bulk targets the request leaves the no-wait flag at 0 and the call then blocks
// until the library reports completion. Any other target returns as soon as the request is
// accepted.
int SetVolCatOn(MmsAutoDesc* cp, const char* library, const char* volume, uint16_t source, uint16_t target) {
  TRACE(TR_MMSFLAG, "In library %s, setting category of volume %s: old=%d (%.4X), new=%d (%.4X).\n", library,
        volume, source, source, target, target);
  const bool ejects = target == FLAG_CAT_EJECT || target == FLAG_CAT_BULK;
  uint8_t block[FLAG_SET_VOLCAT_SIZE] = {};
  PutHost32(block, op::VOLCAT_NO_WAIT, ejects ? 0 : 1);
  PutHost16(block, op::VOLCAT_TARGET, target);
  PutHost16(block, op::VOLCAT_SOURCE, source);
  PutVolume(block, op::VOLCAT_VOLUME, volume);
  int rc = ExecuteLibOp(cp, FLAG_OP_SET_VOLCAT, block, sizeof block, 1, 1);
  // The request id is taken from the reply the operation left in the block, so the block must not
  // be reused before this. No drive is involved, hence device number 0.
  if (rc == 0 && ejects)
    rc = WaitLibOpCompletion(cp, FLAG_OP_SET_VOLCAT, GetHost32(block, op::VOLCAT_REQUEST), 0);
  return rc;
}

// *state is written only on success. A caller that looks at it after a failure must set it
// beforehand, as TestLibReady does.
int QueryLibDataOn(MmsAutoDesc* cp, int32_t* state) {
  uint8_t block[FLAG_QUERY_SIZE] = {};
  PutHost32(block, op::QUERY_TYPE, op::QUERY_LIBRARY_DATA);
  int rc = ExecuteLibOp(cp, FLAG_OP_QUERY, block, sizeof block, 0, 1);
  if (rc == 0 && state != nullptr) *state = GetBig16(block, op::LIB_STATE);
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Blocks
// ---------------------------------------------------------------------------

void PutHost32(uint8_t* block, int offset, int32_t value) { std::memcpy(block + offset, &value, 4); }
// Copies bytes instead of storing through a cast pointer, since the offset in a byte block need
// not be aligned for the type.
void PutHost16(uint8_t* block, int offset, uint16_t value) { std::memcpy(block + offset, &value, 2); }
int32_t GetHost32(const uint8_t* block, int offset) {
  int32_t v;
  std::memcpy(&v, block + offset, 4);
  return v;
}
// Reads high byte first on any host: bytes 12 34 (hex) give 0x1234.
uint16_t GetBig16(const uint8_t* block, int offset) {
  return static_cast<uint16_t>((block[offset] << 8) | block[offset + 1]);
}
// Each byte is widened to unsigned before the shift, as a first byte of 0x80 or more moved up by
// 24 would not fit a signed int.
int32_t GetBig32(const uint8_t* block, int offset) {
  return static_cast<int32_t>((static_cast<uint32_t>(block[offset]) << 24) |
                              (static_cast<uint32_t>(block[offset + 1]) << 16) |
                              (static_cast<uint32_t>(block[offset + 2]) << 8) | block[offset + 3]);
}

// Fills a field of 8 characters, padded with blanks and without a terminator: "ABC123" becomes
// those six characters and two blanks. A null name leaves it blank, and a longer name is cut at 8.
void PutVolume(uint8_t* block, int offset, const char* volume) {
  std::memset(block + offset, ' ', 8);
  if (volume == nullptr) return;
  for (int i = 0; i < 8 && volume[i] != '\0'; ++i) block[offset + i] = static_cast<uint8_t>(volume[i]);
}

// Stops at the first blank or zero byte or at the width, whichever comes first. out needs width +
// 1 bytes, since a full field still gets a terminator.
void GetVolume(const uint8_t* block, int offset, int width, char* out) {
  int n = 0;
  while (n < width && block[offset + n] != ' ' && block[offset + n] != '\0') {
    out[n] = static_cast<char>(block[offset + n]);
    ++n;
  }
  out[n] = '\0';
}

// Tells where a function's block keeps its completion code and sense data. A new operation needs a
// case here, otherwise ExecuteLibOp refuses it with MMS_RC_INTERNAL before issuing anything.
bool LayoutOf(uint32_t function, BlockLayout* l) {
  switch (function) {
    case FLAG_OP_MOUNT:
    case FLAG_OP_DEMOUNT: *l = {FLAG_MOUNT_SIZE, op::MOUNT_CC, op::MOUNT_SENSE_LENGTH, op::MOUNT_SENSE}; return true;
    case FLAG_OP_SET_VOLCAT:
      *l = {FLAG_SET_VOLCAT_SIZE, op::VOLCAT_CC, op::VOLCAT_SENSE_LENGTH, op::VOLCAT_SENSE};
      return true;
    case FLAG_OP_SET_DEVCAT:
      *l = {FLAG_SET_DEVCAT_SIZE, op::DEVCAT_CC, op::DEVCAT_SENSE_LENGTH, op::DEVCAT_SENSE};
      return true;
    case FLAG_OP_COMPLETION:
      *l = {FLAG_COMPLETION_SIZE, op::COMPL_CC, op::COMPL_SENSE_LENGTH, op::COMPL_SENSE};
      return true;
    case FLAG_OP_QUERY: *l = {FLAG_QUERY_SIZE, op::QUERY_CC, op::QUERY_SENSE_LENGTH, op::QUERY_SENSE}; return true;
    default: return false;
  }
}

// Copies the sense bytes out of a failed reply and returns their count. sense must hold
// op::SENSE_MAX bytes. An unknown function gives count 0 and completion code 0.
int ReplySense(uint32_t function, const uint8_t* block, uint8_t* sense, int32_t* completionCode) {
  BlockLayout l{};
  if (completionCode != nullptr) *completionCode = 0;
  if (!LayoutOf(function, &l)) return 0;
  if (completionCode != nullptr) *completionCode = GetHost32(block, l.cc);
  int32_t length = GetHost32(block, l.senseLength);
  // The manager's length is believed only up to the sense area of the block.
  int room = l.size - l.sense;
  // Two bounds apply: the space left in this block after the sense offset, and the size of the
  // caller's array. A negative length becomes 0, which also keeps the cast to size_t from turning
  // it into a huge count.
  if (room > op::SENSE_MAX) room = op::SENSE_MAX;
  if (length < 0) length = 0;
  if (length > room) length = room;
  std::memcpy(sense, block + l.sense, static_cast<size_t>(length));
  return length;
}

// Writes bytes as hex pairs joined by dots, so n bytes take 3n - 1 characters and the terminator.
// A piece that does not fit is dropped whole; the text never ends in half a byte.
void BuildSenseString(const uint8_t* sense, int count, char* text, size_t limit) {
  if (limit == 0) return;
  text[0] = '\0';
  size_t used = 0;
  for (int i = 0; i < count && used + 1 < limit; ++i) {
    char piece[4];
    std::snprintf(piece, sizeof piece, i == 0 ? "%.2X" : ".%.2X", sense[i]);
    const size_t n = std::strlen(piece);
    if (used + n > limit - 1) break;
    std::memcpy(text + used, piece, n + 1);
    used += n;
  }
}

// Only bits 4 and 5 of the attribute count: 0x2F gives 2 and so FLAG_DEVTYPE_6742, while 0x30
// gives 3 and falls to the unknown type.
int TranslateDevType(uint8_t attribute) {
  switch ((attribute >> 4) & 0x3) {
    case 1: return FLAG_DEVTYPE_6720;
    case 2: return FLAG_DEVTYPE_6742;
    case 0: return FLAG_DEVTYPE_CARTRIDGE;
    default: return FLAG_DEVTYPE_UNKNOWN;
  }
}

// In the four-digit hex form of the traces these values are FFF4, FFFD and FFFE.
bool AbsentCategory(uint16_t c) { return c == 65524 || c == 65533 || c == 65534; }

// ---------------------------------------------------------------------------
// Control points
// ---------------------------------------------------------------------------

int OpenControlPoint(MmsAutoDesc* cp) {
  // The open works on a copy, so the new descriptor is carried back into cp->handle. On failure
  // the handle becomes -1, the mark CloseControlPoint relies on.
  FlagLibExtension e = ExtensionOf(cp);
  int rc = FlagOpenVtrk(&e);
  cp->handle = rc == 0 ? e.vtrkFd : -1;
  return rc;
}

// A second close, or a close after a failed open, does nothing, because the handle is set to -1
// once closed.
void CloseControlPoint(MmsAutoDesc* cp) {
  if (cp->handle < 0) return;
  FlagLibExtension e = ExtensionOf(cp);
  FlagCloseVtrk(&e);
  cp->handle = -1;
}

// ---------------------------------------------------------------------------
// One library operation
// ---------------------------------------------------------------------------

int ExecuteLibOp(MmsAutoDesc* cp, uint32_t function, uint8_t* block, int size, int wait, int quiet) {
  // Issues the request until it succeeds, fails for good or runs out of retries. On success the
  // block holds the reply, from which callers take request ids and query data. wait permits
  // pausing on a busy library; quiet holds back only message 8301.
  TRACE(TR_MMSFLAG, "Executing Library Operation %.8X for device %s.\n", function, cp->dev);
  BlockLayout layout{};
  // The exact size match also bounds the copy into request below, which has room for
  // FLAG_QUERY_SIZE bytes; no other block may be larger than that.
  if (!LayoutOf(function, &layout) || size != layout.size) return MMS_RC_INTERNAL;
  const char* lib = LibName(cp);
  int retries = 0, busy = 0, rc = 0;
  bool mountCleaned = false, suppress = false;
  uint8_t sense[op::SENSE_MAX] = {};
  int senseLength = 0;
  int32_t cc = 0;
  // The request fields, for the next issue: the reply overwrites the block.
  uint8_t request[FLAG_QUERY_SIZE];
  std::memcpy(request, block, static_cast<size_t>(size));
  // Allows one retry per call, whatever the cause. The first use pauses 15 seconds and returns
  // true; the second sets rc to FLAG_RC_OPERATION and returns false, which ends the loop.
  auto retryStep = [&]() -> bool {
    retries += 1;
    if (retries > 1) {
      rc = FLAG_RC_OPERATION;
      return false;
    }
    pkDelayThread(kRetryPauseMs);
    return true;
  };
  for (;;) {
    // A failed attempt may have left reply data in the block, so every issue starts again from the
    // saved request.
    std::memcpy(block, request, static_cast<size_t>(size));
    FlagLibExtension e = ExtensionOf(cp);
    if (FlagIoctl(&e, function, block) == 0) {
      rc = 0;
      cc = 0;
      senseLength = 0;
      break;
    }
    senseLength = ReplySense(function, block, sense, &cc);
    // The code that decides the case is sense[3], so fewer than 4 bytes cannot be judged and only
    // the general retry is left.
    if (senseLength <= 3) {
      TRACE(TR_MMSFLAG, "Operation %.8X failed with no sense, retrying.\n", function);
      if (retryStep()) continue;
      break;
    }
    char text[3 * op::SENSE_MAX + 1];
    BuildSenseString(sense, senseLength, text, sizeof text);
    TRACE(TR_MMSFLAG, "I/O failed on initial status, dev=%s; op=%.8X, cc=%.4X, sense=%s.\n", cp->dev, function,
          static_cast<unsigned>(cc), text);
    const uint8_t code = sense[3];
    bool again = false;
    switch (code) {
      case 0x27:
        OUT_DIAG("Operation %.8X failed with Command Reject.~", function);
        rc = FLAG_RC_OPERATION;
        break;
      case 0x29:
        rc = FLAG_RC_OPERATION;
        // The mount has its own message, 8750, so the general one at the end is suppressed. Other
        // functions still get the general one.
        if (function == FLAG_OP_MOUNT) {
          outMountMsgf(8750, lib);
          suppress = true;
        }
        break;
      case 0x62:
        outMountMsgf(8444, "Library Operation", lib);
        rc = FLAG_RC_OPERATION;
        break;
      // This code and those mapped to their own return codes below are final: no retry is made,
      // and the caller sees which condition it was.
      case 0x64: rc = FLAG_RC_VOLUME_BUSY; break;
      case 0x65:
      case 0x67:
      case 0x6B:
      case 0x75: rc = FLAG_RC_CANNOT_MOUNT; break;
      case 0x66: rc = FLAG_RC_NOT_IN_LIBRARY; break;
      case 0x68:
        // A length above 8 is required because sense[8] is read. For a demount this reply means
        // the wanted state exists already, so it counts as success.
        if (function == FLAG_OP_DEMOUNT && senseLength > 8 && sense[7] == 0x23 && (sense[8] == 3 || sense[8] == 4)) {
          rc = 0;  // the drive is empty already
        } else if (function == FLAG_OP_MOUNT && !mountCleaned) {
          // A refused mount is answered by one demount of the same device and a reissue. The flag
          // keeps this to one time: a second 0x68 ends in message 8749.
          mountCleaned = true;
          uint8_t demount[FLAG_MOUNT_SIZE] = {};
          // The device is read from the saved request, not from block, which by now holds the
          // failed reply.
          PutHost32(demount, op::MOUNT_DEVICE, GetHost32(request, op::MOUNT_DEVICE));
          PutVolume(demount, op::MOUNT_VOLUME, nullptr);
          FlagLibExtension d = ExtensionOf(cp);
          (void)FlagIoctl(&d, FLAG_OP_DEMOUNT, demount);
          // The reissue still depends on the general retry being unspent; if an earlier failure
          // used it, the mount ends here with FLAG_RC_OPERATION.
          again = retryStep();
        } else if (function == FLAG_OP_MOUNT || function == FLAG_OP_DEMOUNT) {
          outMountMsgf(8749, lib, 0);
          rc = FLAG_RC_OPERATION;
        } else {
          // Charged to the retry counter like any other retry.
          again = retryStep();
        }
        break;
      case 0x69:
      case 0x73:
      case 0x81:
      case 0x85:
        // Busy pauses have their own counter and leave the general retry untouched. Message 8446
        // appears only before the first pause, not every 15 seconds. With wait 0 the operation
        // fails at once.
        if (wait != 0 && busy < kBusyRetries) {
          if (busy == 0) outMountMsgf(8446, lib);
          pkDelayThread(kRetryPauseMs);
          busy += 1;
          again = true;
        } else {
          rc = FLAG_RC_OPERATION;
        }
        break;
      default: again = retryStep(); break;
    }
    if (again) continue;
    break;
  }
  if (rc != 0) {
    // Completion codes 48 and 46 are reported even when quiet is set or the general message is
    // suppressed.
    if (cc == 48) {
      char fn[9];
      std::snprintf(fn, sizeof fn, "%.8X", function);
      outMountMsgf(8818, lib, fn);
    } else if (cc == 46) {
      outMountMsgf(8444, "Internal Operation", lib);
    } else if (quiet == 0 && !suppress) {
      char fn[9];
      std::snprintf(fn, sizeof fn, "%.8X", function);
      char text[24];
      if (senseLength > 0) BuildSenseString(sense, senseLength < 4 ? senseLength : 4, text, 12);
      else std::snprintf(text, sizeof text, "N/A, CC=%.8X", static_cast<unsigned>(cc));
      outMountMsgf(8301, lib, fn, text);
    }
  }
  return rc;
}

// Returns 0 or a return code once the operation is done, and -1 while it is not; inProgress then
// tells whether polling makes sense.
int CompletionOutcome(const uint8_t* block, bool* inProgress) {
  *inProgress = false;
  if (block[op::COMPL_DONE] != 0) {
    // The result byte is signed, so FF is read as -1, misses the ranges below and becomes
    // FLAG_RC_OPERATION. A result of 1 is success, 3 is cancelled and 11 gives
    // FLAG_RC_CANNOT_MOUNT.
    const int cc = static_cast<int8_t>(block[op::COMPL_RESULT]);
    if (cc >= 0 && cc <= 2) return 0;
    if (cc == 3) return FLAG_RC_COMPLETION_CANCELLED;
    if (cc >= 10 && cc <= 12) return FLAG_RC_CANNOT_MOUNT;
    return FLAG_RC_OPERATION;
  }
  *inProgress = block[op::COMPL_PROGRESS] == 3;
  return -1;
}

// Polls every 15 seconds for as long as the library reports progress; no limit is set on the
// number of polls. function serves only the trace and message texts.
int WaitLibOpCompletion(MmsAutoDesc* cp, uint32_t function, int32_t requestId, int32_t deviceNumber) {
  TRACE(TR_MMSFLAG, "WaitLibOpCmpltn on %s; op=%.8X, req_id=%.8X.\n", cp->dev, function,
        static_cast<unsigned>(requestId));
  for (;;) {
    // A new zeroed block for each poll, since the previous one was overwritten by its reply.
    uint8_t block[FLAG_COMPLETION_SIZE] = {};
    PutHost32(block, op::COMPL_DEVICE, deviceNumber);
    PutHost32(block, op::COMPL_REQUEST, requestId);
    // Issued with wait 0, so a busy reply to the poll itself ends the waiting with an error.
    if (int rc = ExecuteLibOp(cp, FLAG_OP_COMPLETION, block, sizeof block, 0, 0); rc != 0) return rc;
    bool inProgress = false;
    const int outcome = CompletionOutcome(block, &inProgress);
    if (outcome >= 0) {
      if (outcome == FLAG_RC_OPERATION)
        TRACE(TR_MMSFLAG, "I/O failed on completion status; reqid=%.8X, cc=%.4X.\n", static_cast<unsigned>(requestId),
              static_cast<unsigned>(static_cast<int8_t>(block[op::COMPL_RESULT])) & 0xFFFF);
      return outcome;
    }
    // Neither done nor in progress means that further polling has nothing to wait for, and message
    // 8824 names the request instead.
    if (inProgress) {
      pkDelayThread(kRetryPauseMs);
      continue;
    }
    char fn[9];
    std::snprintf(fn, sizeof fn, "%.8X", function);
    char id[9];
    std::snprintf(id, sizeof id, "%.8X", static_cast<unsigned>(requestId));
    outMountMsgf(8824, LibName(cp), id, fn);
    return FLAG_RC_NOT_COMPLETED;
  }
}

// ---------------------------------------------------------------------------
// The wrappers
// ---------------------------------------------------------------------------

int LibMount(MmsDriveDesc* drive, const char* volume, uint16_t sourceCategory) {
  // The device number is not looked up here. It must be known already, through QueryDevDataOn or
  // FlagGetRemoteDevNo, otherwise -1 goes into the request.
  const int32_t device = DeviceNumberOf(drive);
  TRACE(TR_MMSFLAG, "Mounting volume; drive=%s, lib=%s, vol=%s, dev=%.8X, src=%d (%.4X).\n", drive->name,
        drive->library->name, volume != nullptr ? volume : "*NONE*", static_cast<unsigned>(device), sourceCategory,
        sourceCategory);
  MmsAutoDesc* cp = nullptr;
  if (Acquire(drive->library, &cp) != 0) return MMS_RC_INTERNAL;
  uint8_t block[FLAG_MOUNT_SIZE] = {};
  PutHost32(block, op::MOUNT_DEVICE, device);
  PutHost16(block, op::MOUNT_SOURCE_CAT, sourceCategory);
  PutVolume(block, op::MOUNT_VOLUME, volume);
  int rc = ExecuteLibOp(cp, FLAG_OP_MOUNT, block, sizeof block, 1, 0);
  // Acceptance of the mount is not its end. The control point stays held until the completion
  // arrives, as the polls go through it too.
  if (rc == 0) rc = WaitLibOpCompletion(cp, FLAG_OP_MOUNT, GetHost32(block, op::MOUNT_REQUEST), device);
  Release(cp);
  if (rc == 0) {
    // State, owner volume and last dismounted volume change under one lock, so others holding the
    // mutex never see a loaded drive with only part of them updated. A null volume leaves the
    // owner as it was.
    MmsLockMutex();
    drive->state = MMS_DRIVE_LOADED;
    if (volume != nullptr) StrCopyCut(drive->ownerVolume, sizeof drive->ownerVolume, volume);
    if (FlagDrivePart* p = DrivePart(drive)) p->lastDismounted[0] = '\0';
    MmsUnlockMutex();
  }
  return rc;
}

// Checks what is mounted, opens the drive if needed, ejects, then demounts through the library.
// The return value is that of the checks or of the eject; the results of the demount and of the
// category change are ignored.
int LibDismount(MmsDriveDesc* drive, uint16_t category, const char* volume, int quiet, pvrMountDesc* mp) {
  MmsLibDesc* lib = drive->library;
  const char* name = volume != nullptr ? volume : "";
  TRACE(TR_MMSFLAG, "Dismounting volume; drive=%s, dev=%.8X, lib=%s, cat=%d (%.4X).\n", drive->name,
        static_cast<unsigned>(DeviceNumberOf(drive)), lib->name, category, category);
  auto failedMessage = [&]() {
    if (quiet != 0) return;
    // With a mount descriptor the message is held back while the retry count is 4 or less, so
    // repeated attempts do not each report a failure.
    if (mp != nullptr && mp->dismountRetries <= 4) return;
    outMountMsgf(8469, PvrDevTypeString(drive->devType), name[0] != '\0' ? name : "*NONE*", drive->name, lib->name);
  };
  MmsAutoDesc* cp = nullptr;
  if (Acquire(lib, &cp) != 0) return MMS_RC_INTERNAL;
  char mounted[7] = "";
  // Besides naming the mounted volume, this query fills in the device number that the Demount
  // below needs.
  int rc = QueryDevDataOn(cp, drive, mounted, nullptr, nullptr);
  bool opened = false;
  if (rc != 0) {
    TRACE(TR_MMSFLAG, "Could not obtain information on the drive %s.\n", drive->name);
  } else if (name[0] != '\0' && std::strncmp(name, mounted, 6) != 0) {
    TRACE(TR_MMSFLAG, "Mismatch: volume mounted = %s; volume to dismount = %s.\n", mounted, name);
    rc = MMS_RC_INTERNAL;
    // Lifts the count past the limit in failedMessage, so a mismatch is reported at once unless
    // quiet is set.
    if (mp != nullptr) mp->dismountRetries = 5;
  } else if (drive->fd < 0) {
    TRACE(TR_MMSFLAG, "Need to open drive before ejecting cartridge.\n");
    int descriptor = -1;
    if (PvrOpenTapeDrive(drive, 0, 1, &descriptor) != 0) {
      // When the open fails, descriptor carries the errno instead of a handle.
      TRACE(TR_MMSFLAG, "Attempt to open drive %s to eject volume, errno = %d.\n", drive->name, descriptor);
      rc = FLAG_RC_EJECT_OPEN;
    } else {
      // PvrEjectVolume is given the drive and no descriptor, so the new one is stored there.
      // opened makes sure that only a drive opened here is closed below.
      drive->fd = descriptor;
      opened = true;
    }
  }
  if (rc != 0) {
    Release(cp);
    failedMessage();
    return rc;
  }
  // The cartridge is unloaded by the drive before the library is asked to demount it. The state
  // passes through UNLOADED and becomes RESERVED only after the demount request.
  const int unload = PvrEjectVolume(drive, mp);
  if (unload == 0) SetState(drive, MMS_DRIVE_UNLOADED);
  if (opened) PvrCloseDrive(drive);
  (void)Demount(cp, DeviceNumberOf(drive), 0);
  if (unload == 0) {
    MmsLockMutex();
    if (FlagDrivePart* p = DrivePart(drive)) StrCopyCut(p->lastDismounted, sizeof p->lastDismounted, name);
    drive->state = MMS_DRIVE_RESERVED;
    drive->ownerVolume[0] = '\0';
    MmsUnlockMutex();
  }
  // Given back before LibSetVolCat, which acquires a control point of its own.
  Release(cp);
  if (unload != 0) failedMessage();
  // Category 0 leaves the volume's category alone, as does a dismount without a volume name.
  if (name[0] != '\0' && category != 0) (void)LibSetVolCat(lib, name, 0, category);
  return unload;
}

// With the eject or bulk category as target this blocks, holding the control point, until the
// library has finished.
int LibSetVolCat(MmsLibDesc* library, const char* volume, uint16_t source, uint16_t target) {
  MmsAutoDesc* cp = nullptr;
  if (Acquire(library, &cp) != 0) return MMS_RC_INTERNAL;
  int rc = SetVolCatOn(cp, library->name, volume, source, target);
  Release(cp);
  return rc;
}

int LibSetDevCat(MmsDriveDesc* drive, uint16_t category) {
  MmsAutoDesc* cp = nullptr;
  if (Acquire(drive->library, &cp) != 0) return MMS_RC_INTERNAL;
  int rc = SetDevCatOn(cp, drive, category);
  Release(cp);
  return rc;
}

// Any of the outputs may be null; volume otherwise needs 7 bytes. The first call for a drive may
// also look up its device number and set its category to the library's scratch category.
int LibQueryDevData(MmsDriveDesc* drive, char* volume, uint8_t* status, uint16_t* category) {
  MmsAutoDesc* cp = nullptr;
  if (Acquire(drive->library, &cp) != 0) return MMS_RC_INTERNAL;
  int rc = QueryDevDataOn(cp, drive, volume, status, category);
  Release(cp);
  return rc;
}

int LibQueryVolData(MmsLibDesc* library, const char* volume, uint16_t* category, int* deviceType) {
  TRACE(TR_MMSFLAG, "In library %s querying data for volume %s.\n", library->name, volume);
  MmsAutoDesc* cp = nullptr;
  if (Acquire(library, &cp) != 0) return MMS_RC_INTERNAL;
  uint8_t block[FLAG_QUERY_SIZE] = {};
  PutHost32(block, op::QUERY_TYPE, op::QUERY_VOLUME_DATA);
  PutVolume(block, op::QUERY_VOLUME, volume);
  int rc = ExecuteLibOp(cp, FLAG_OP_QUERY, block, sizeof block, 0, 1);
  // The reply is in the local block, so the control point can go back before it is read. The
  // outputs are written only on success, and either may be null.
  Release(cp);
  if (rc != 0) return rc;
  const uint16_t cat = GetBig16(block, op::VOL_CATEGORY);
  const int type = TranslateDevType(block[op::VOL_ATTRIBUTE]);
  if (category != nullptr) *category = cat;
  if (deviceType != nullptr) *deviceType = type;
  TRACE(TR_MMSFLAG, "Volume %s: cat=%d (%.4X), type=%d\n", volume, cat, cat, type);
  return 0;
}

// The caller fills in the whole request, query type included, in a block of FLAG_QUERY_SIZE bytes.
// The reply comes back in the same block, so the request fields must be set again before another
// call.
int LibQueryCatInvData(MmsLibDesc* library, uint8_t* block) {
  uint16_t category = 0;
  std::memcpy(&category, block + op::QUERY_CATEGORY, 2);
  TRACE(TR_MMSFLAG, "For library %s, querying inventory data: cat=%d (%.4X), seq=%d.\n", library->name, category,
        category, GetHost32(block, op::QUERY_SEQUENCE));
  MmsAutoDesc* cp = nullptr;
  if (Acquire(library, &cp) != 0) return MMS_RC_INTERNAL;
  int rc = ExecuteLibOp(cp, FLAG_OP_QUERY, block, FLAG_QUERY_SIZE, 0, 0);
  Release(cp);
  return rc;
}

int TestLibReady(MmsLibDesc* library) {
  TRACE(TR_MMSFLAG, "Checking state of library %s.\n", library->name);
  MmsAutoDesc* cp = nullptr;
  if (Acquire(library, &cp) != 0) return MMS_RC_INTERNAL;
  int32_t state = 0;
  int rc = QueryLibDataOn(cp, &state);
  Release(cp);
  // Either bit of 0x0280 alone makes the library unavailable, but 0x8000 and 0x0800 do so only
  // together: state 0x0800 passes, 0x8800 and 0x0200 do not.
  if (rc != 0 || (state & 0x0280) != 0 || (state & 0x8800) == 0x8800) {
    TRACE(TR_MMSFLAG, "Library %s not available; state=%.8X.\n", library->name, static_cast<unsigned>(state));
    outMountMsgf(8305, library->name);
    return FLAG_RC_OPERATION;
  }
  return 0;
}

// Opens and queries each control point in turn and stops at the first failure, returning its code.
// An empty list counts as valid.
int ValidateDevices(MmsLibDesc* library, MmsAutoDesc* list) {
  if (list == nullptr) {
    // The test for an empty list and its creation happen under one lock, so two callers holding to
    // the mutex cannot both build it.
    MmsLockMutex();
    int rc = library->autoHead == nullptr ? MmsInitAuto(library) : 0;
    list = library->autoHead;
    MmsUnlockMutex();
    if (rc != 0) return rc;
  }
  for (MmsAutoDesc* x = list; x != nullptr; x = x->next) {
    TRACE(TR_MMSFLAG, "Validating 661X device %s.\n", x->dev);
    // The test runs on a copy with its own handle, so opening and closing it leaves the handle of
    // the listed entry alone.
    MmsAutoDesc probe = *x;
    probe.library = library;
    probe.handle = -1;
    if (int rc = OpenControlPoint(&probe); rc != 0) return rc;
    int rc = QueryLibDataOn(&probe, nullptr);
    CloseControlPoint(&probe);
    if (rc != 0) return rc;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Device numbers
// ---------------------------------------------------------------------------

int FindDevNo(MmsDriveDesc* drive, int32_t* deviceNumber, int32_t* second, int openHandle) {
  // The outputs are written only on success, and second may be null. A drive behind a data mover
  // is asked through it, and openHandle is then not used.
  TRACE(TR_MMSFLAG, "Finding device number for drive %s. remoteDrive=%d.\n", drive->name, drive->remoteDrive);
  if (drive->remoteDrive != 0) {
    int number = 0, found = 0;
    if (PvrRemoteGetDevNo(drive, &number, &found) != 0) return FLAG_RC_DEVICE_NUMBER;
    *deviceNumber = number;
    if (second != nullptr) *second = found;
    return 0;
  }
  int fd = openHandle;
  bool opened = false;
  // Only -1 asks for an open. A handle passed in stays open and remains the caller's; one opened
  // here is closed before the result is judged, so the failure path does not leak it.
  if (fd == -1) {
    int descriptor = -1;
    if (PvrOpenTapeDrive(drive, 0, 1, &descriptor) != 0) {
      TRACE(TR_MMSFLAG, "Open failed with errno = %d.\n", descriptor);
      return FLAG_RC_DEVICE_NUMBER;
    }
    fd = descriptor;
    opened = true;
  }
  int32_t number = -1, scsi = 0;
  int rc = CartOpGetDevNo(fd, &number, &scsi);
  if (opened) PvrCloseDevice(fd);
  if (rc != 0) return FLAG_RC_DEVICE_NUMBER;
  *deviceNumber = number;
  if (second != nullptr) *second = scsi;
  return 0;
}

}  // namespace mm::flag

// The device number of a drive reached through a data mover, with the
// device name of the path in place of the drive's own for the question.
int FlagGetRemoteDevNo(void* session, MmsDriveDesc* drive, const char* device) {
  using namespace mm::flag;
  if (drive == nullptr) return FLAG_RC_DEVICE_NUMBER;
  TRACE(TR_MMSFLAG, "Obtaining the device number for the drive %s in library %s.\n", drive->name,
        drive->library != nullptr ? drive->library->name : "");
  // Creates the drive part first if there is none, as the result is stored in it at the end.
  if (DrivePart(drive) == nullptr && CreateDrivePart(drive) != 0) return MMS_RC_NO_MEMORY;
  // The drive's device name is replaced for the length of the query. Name and session are put back
  // before rc is tested, so a failure restores them too.
  char saved[sizeof drive->device];
  std::memcpy(saved, drive->device, sizeof saved);
  void* savedSession = drive->remoteSession;
  // The given session is lent only to a drive that has none; an existing session is kept and used.
  if (savedSession == nullptr) drive->remoteSession = session;
  std::snprintf(drive->device, sizeof drive->device, "%s", device != nullptr ? device : "");
  int number = 0, found = 0;
  int rc = PvrRemoteGetDevNo(drive, &number, &found);
  std::memcpy(drive->device, saved, sizeof saved);
  drive->remoteSession = savedSession;
  if (rc != 0) return FLAG_RC_DEVICE_NUMBER;
  FlagDrivePart* p = DrivePart(drive);
  p->deviceNumber = number;
  p->second = found;
  TRACE(TR_MMSFLAG, "Hex devNo=%X  devNo=%d\n", static_cast<unsigned>(number), number);
  return 0;
}
