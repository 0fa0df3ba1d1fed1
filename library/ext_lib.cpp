// The EXTERNAL library type: mounts, dismounts, releases, ejects and queries
// through the external library manager, one request line and one reply a
// request. See library/README.md ("EXTERNAL libraries").
#include "library/ext_lib.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "device/ps_ext.h"
#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "san/na.h"
#include "storage/ss.h"

namespace {

// Besides marking a refused request field, this code is returned for a null batch handle and for a
// missing MmsGlobals.
constexpr int kInternal = 132;
constexpr int kLibInUse = 148;
constexpr int kVolumeInUse = 180;
// 45 tries with a pause of 8000 ms after each one that finds the drive not ready make 360 seconds,
// the same six minutes that kReadyWaitSeconds allows the medium afterwards.
constexpr int kOpenTries = 45;
constexpr int kOpenPauseMs = 8000;
constexpr int kReadyWaitSeconds = 360;
// Stands in the volume field of a MOUNT request when the manager is to choose the volume.
// ExtSendMount takes a null volume name or this exact text as such a request.
constexpr const char* kScratch = "SCRTCH";

struct ResultName {
  const char* text;
  int code;
};
// Read in both directions: ExtHandleTextResults turns the manager's word into a code and
// ResultText turns a code back into a word for message 8769. Both stop at the first match, so a
// row sharing a code with an earlier one would lose its own text in messages.
constexpr ResultName kResults[] = {
    {"SUCCESS", 0},
    {"INTERNAL_ERROR", EXT_RC_INTERNAL_ERROR},
    {"DRIVE_ERROR", EXT_RC_DRIVE_ERROR},
    {"LIBRARY_ERROR", EXT_RC_LIBRARY_ERROR},
    {"VOLUME_UNKNOWN", EXT_RC_VOLUME_UNKNOWN},
    {"VOLUME_UNAVAILABLE", EXT_RC_VOLUME_UNAVAILABLE},
    {"CANCELLED", EXT_RC_CANCELLED},
    {"TIMED_OUT", EXT_RC_TIMED_OUT},
    {"NOT_READY", EXT_RC_NOT_READY},
};
// Indexed by the EXT_OP_ code in HandleExtRetcodes, with EXT_OP_RELEASE as the upper bound. The
// order must follow those codes, and an operation added after RELEASE needs that bound moved as
// well.
constexpr const char* kOperationNames[] = {"EJECT", "DISMOUNT", "MOUNT", "QUERY", "RELEASE"};

// A code without a row gets a fixed text instead of null, so the result can go straight into a %s.
const char* ResultText(int code) {
  for (const ResultName& r : kResults)
    if (r.code == code) return r.text;
  return "**Undefined**";
}

// What goes into a request line must not change what the line says: a
// control character (a line end above all) would start another request and
// a quote would end the location early. Names also may hold no blank, since
// blanks separate the fields.
bool FieldIsSafe(const char* text, bool blankAllowed) {
  if (text == nullptr) return false;
  // The bytes are compared as unsigned. Where plain char is signed, a byte such as 0xE9 would be
  // negative, fall below 0x20 and be refused as a control character; here it passes.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p < 0x20 || *p == 0x7F || *p == '\'' || *p == '"') return false;
    if (*p == ' ' && !blankAllowed) return false;
  }
  return true;
}

// An empty text passes FieldIsSafe but not this test: an empty name would leave two blanks side by
// side, and the fields after it could no longer be told apart by position.
bool NameIsSafe(const char* name) { return name != nullptr && name[0] != '\0' && FieldIsSafe(name, false); }

// The diagnostic shows at most 64 characters of the refused text, and a null pointer is shown as
// an empty one.
int RefuseField(const char* what, const char* text) {
  OUT_DIAG("The %s '%.64s' cannot be sent to the external library manager.~", what, text != nullptr ? text : "");
  return kInternal;
}

// The fields of a request line: 0, or 132 after the diagnostic.
int CheckFields(const char* library, const char* volume, const char* location = nullptr) {
  // The library name is mandatory. A null volume or location means that the request has no such
  // field, as with INITIALIZE, so null skips that check, while an empty volume name is refused.
  if (!NameIsSafe(library)) return RefuseField("library name", library);
  if (volume != nullptr && !NameIsSafe(volume)) return RefuseField("volume name", volume);
  if (location != nullptr && !FieldIsSafe(location, true)) return RefuseField("location", location);
  return 0;
}

// A device file the manager reports is opened only when it is a path
// without control characters.
bool DeviceIsSafe(const char* device) {
  if (device == nullptr || device[0] == '\0') return false;
  // Blanks and quotes are accepted here, unlike in FieldIsSafe, because the device name is opened
  // and shown in messages but is not put into a request line.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(device); *p != 0; ++p)
    if (*p < 0x20 || *p == 0x7F) return false;
  return true;
}

// Copies at most size - 1 characters and ends the result with a zero byte, so a longer text is cut
// without notice: "ABCDEF" into 4 bytes gives "ABC". Callers for whom a cut matters must compare
// the lengths themselves, as ExtSendMount does for the device.
void Copy(char* out, size_t size, const char* text, size_t length) {
  if (out == nullptr || size == 0) return;
  size_t n = length < size - 1 ? length : size - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

int ExtCloseFD(int fd) {
  // A negative descriptor means that none was opened, which counts as success.
  if (fd < 0) return 0;
  int rc = psExtCloseFD(fd);
  if (rc != 0) {
    OUT_DIAG("unable to close file, rc = %d.~", rc);
    return EXT_RC_CLOSE_FAILED;
  }
  return 0;
}

int ExtWritePipe(int writeFd, const std::string& line) {
  const int length = static_cast<int>(line.size());
  int written = psExtWritePipe(writeFd, line.c_str(), length);
  // A short write counts as a failure and the rest is not sent, since the manager may then hold
  // only part of a line. The line end is taken off the traced copy because the trace format adds
  // its own.
  if (written != length) {
    std::string shown = line;
    if (!shown.empty() && shown.back() == '\n') shown.pop_back();
    TRACE(TR_MMSLIB, "Error writing '%s' to exit. (%d/%d)\n", shown.c_str(), written, length);
    return EXT_RC_WRITE_FAILED;
  }
  return 0;
}

// One request and its reply.
int Exchange(int readFd, int writeFd, const std::string& line, char* reply, size_t size) {
  int rc = ExtWritePipe(writeFd, line);
  // Without a complete request there is no reply to wait for, so a failed write returns before the
  // read, which could otherwise block.
  if (rc != 0) return rc;
  int count = 0;
  return ExtReadPipe(readFd, reply, size, &count);
}

// Serves the requests whose reply is a fixed head followed by a result word. `expected` must end
// in ", RESULT=", because the search for that tag steps back by its length from the end of the
// head. The reply must repeat the names sent, so an answer about another volume is rejected as
// EXT_RC_BAD_REPLY.
int sendReceiveGenericRequest(int readFd, int writeFd, const std::string& line, const std::string& expected) {
  char reply[EXT_REPLY_MAX + 1];
  int rc = Exchange(readFd, writeFd, line, reply, sizeof reply);
  if (rc != 0) return rc;
  if (std::strncmp(reply, expected.c_str(), expected.size()) != 0) {
    OUT_DIAG("Invalid response from exit (%s).~", reply);
    return EXT_RC_BAD_REPLY;
  }
  // For "BEGIN BATCH COMPLETE, RESULT=" the head has 29 characters and the tag 9, so the search
  // starts at offset 20, exactly where the tag stands. The result word then begins at offset 29.
  const char* result = std::strstr(reply + expected.size() - std::strlen(", RESULT="), ", RESULT=");
  if (result == nullptr) {
    OUT_DIAG("Invalid response from exit (%s).~", reply);
    return EXT_RC_BAD_REPLY;
  }
  return ExtHandleTextResults(result + std::strlen(", RESULT="));
}

// A manager process for one exchange.
struct Process {
  int readFd = -1;
  int writeFd = -1;
  int pid = -1;
  bool started = false;
};

// Ends the process and closes both pipe ends. The structure is reset at the end, so a second call
// does nothing, and neither does a call for a process that did not start. Callers can therefore
// use it on each of their error paths. Errors from closing are reported by ExtCloseFD but do not
// stop the rest.
void ExtTerminate(Process* p) {
  if (!p->started) return;
  psExtSendTerminate();
  ExtCloseFD(p->writeFd);
  ExtCloseFD(p->readFd);
  psExtTerminate(p->pid);
  *p = Process{};
}

// The manager's path: the device of the path from this server to the
// library, copied into the descriptor. 0 or a media-management code.
int ManagerPath(const std::string& library, std::string* path) {
  char device[4097] = "";
  const std::string own = mm::OwnSourceName();
  int rc = mm::Neighbours().getDevice(nullptr, own.c_str(), library.c_str(), nullptr, NA_SOURCE_SERVER,
                                      NA_DEST_LIBRARY, device, sizeof device, 0);
  if (rc != 0) return MmsTranslateNaRc(rc);
  *path = device;
  // The mutex is held just for the descriptor update, not during the path lookup. Because it is
  // taken here, ExtInitialize gives it up before coming this way. A library without a descriptor
  // is no error: the path is still returned.
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(library.c_str(), 0);
  if (lib != nullptr) std::snprintf(lib->externalManager, sizeof lib->externalManager, "%s", device);
  MmsUnlockMutex();
  return 0;
}

// Starts a process and exchanges INITIALIZE under the external-program
// mutex. The start's code is returned (0 when the process runs); the
// INITIALIZE result is in `*initResult`.
int ExtLibProcessInitialize(const std::string& library, Process* p, int* initResult) {
  *initResult = EXT_RC_READ_FAILED;
  // `*initResult` starts as a failure, so a start that returns 0 without reporting ready is not
  // mistaken for a completed INITIALIZE. Callers have to look at both values, the return code
  // first.
  std::string path;
  int rc = ManagerPath(library, &path);
  if (rc != 0) return rc;
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr) return kInternal;
  // Held across the start and the INITIALIZE exchange, so that starts from several threads run one
  // after another. Later requests on the process's pipes are made without it.
  pkAcquireMutex(&g->extMutex);
  int ready = 0;
  rc = psExtLibProcessInitialize(path.c_str(), &ready, &p->readFd, &p->writeFd, &p->pid);
  if (rc == 0 && ready == 1) {
    // Set before INITIALIZE is sent: when that exchange fails the process is still running, and
    // ExtTerminate acts only on a process marked as started.
    p->started = true;
    *initResult = ExtSendInitialize(p->readFd, p->writeFd, library.c_str());
  }
  pkReleaseMutex(&g->extMutex);
  return rc;
}

MmsLibDesc* TakeLibrary(const char* name) {
  if (name == nullptr) return nullptr;
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(name, 1);
  // The count is raised in the same locked section as the lookup, so the descriptor cannot lose
  // its last reference in between. Each non-null result must be matched by one MmsReleaseLibRef;
  // ExtBatchStart leaves that to ExtBatchEnd.
  if (lib != nullptr) lib->referenceCount += 1;
  MmsUnlockMutex();
  return lib;
}

void UnknownLibrary(const char* name) { OUT_DIAG("Invalid library name specified = '%s'\n", name != nullptr ? name : ""); }

// The library of that name without a reference, or null after the
// diagnostic.
MmsLibDesc* KnownLibrary(const char* name) {
  MmsLockMutex();
  MmsLibDesc* lib = name != nullptr ? MmsFindLibDesc(name, 0) : nullptr;
  MmsUnlockMutex();
  if (lib == nullptr) UnknownLibrary(name);
  return lib;
}

// Mutex held.
MmsDriveDesc* FindDriveLocked(MmsLibDesc* lib, const char* volume) {
  // Returns the drive that holds the volume, or null. Drives without an ExtDriveInfo are passed
  // over: ExtMountVolume puts a drive on the list before it attaches one, so such entries do
  // occur.
  for (MmsDriveDesc* d = lib->driveHead; d != nullptr; d = d->next) {
    auto* info = static_cast<ExtDriveInfo*>(d->libTypeData);
    if (info != nullptr && std::strcmp(info->volume, volume) == 0) return d;
  }
  return nullptr;
}

bool VolumeMounted(MmsLibDesc* lib, const char* volume) {
  MmsLockMutex();
  bool mounted = FindDriveLocked(lib, volume) != nullptr;
  MmsUnlockMutex();
  return mounted;
}

// RELEASE of a volume in an exchange of its own.
int ExtDelete(const std::string& library, const char* volume) {
  TRACE(TR_MMSLIB, "Release volume %s from library %s\n", volume, library.c_str());
  Process p;
  int initResult = 0;
  int rc = ExtLibProcessInitialize(library, &p, &initResult);
  if (rc != 0) return rc;
  // A failed INITIALIZE takes the place of the RELEASE result and no RELEASE is sent. Message 8835
  // names the volume in either case, and HandleExtRetcodes then returns the result unchanged.
  int result = initResult != 0 ? initResult : ExtSendRelease(p.readFd, p.writeFd, library.c_str(), volume);
  if (result != 0) outMountMsgf(8835, volume);
  ExtTerminate(&p);
  return HandleExtRetcodes(result, EXT_OP_RELEASE);
}

// The storage-pool volume's location, when it has one.
std::string VolumeLocation(const char* volume) {
  // An empty result covers a volume that is not found, one without a location and a query that
  // could not run. ExtMountVolume treats them alike and sends the MOUNT without a location.
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return "";
  VolumeQuery q{};
  q.volPattern = volume;
  std::string location;
  if (ssOpenQueryVolume(t, &q) == 0) {
    while (ssGetNextVolume(&q) == 0) {
      // The name is passed as a pattern, so the rows are compared with the exact name before a
      // location is taken from one.
      if (std::strcmp(q.volName, volume) == 0) {
        location = q.location;
        break;
      }
    }
  }
  ssCloseQueryVolume(&q);
  // The transaction served for reading alone, so there is nothing to commit.
  tmAbort(t);
  return location;
}

int ExtOpenDrive(MmsDriveDesc* drive, int mode) {
  // Other device types are opened by the PVR in one call. The loop below is for generic tape,
  // where `value` is the descriptor after a successful open and the error code after a failed one.
  if (drive->devType != DEVTYPE_GENERICTAPE) return PvrOpenDrive(drive, mode, 0);
  int value = 0;
  int rc = 0;
  for (int tries = 0; tries < kOpenTries; ++tries) {
    rc = PvrOpenDevice(drive->device, mode, 0, &value);
    if (rc == 0) {
      drive->fd = value;
      return 0;
    }
    // Only the platform's not-ready code is worth waiting for; another error ends the loop at once
    // and is reported with message 8779.
    if (value != psExtDriveNotReadyRC()) break;
    pkDelayThread(kOpenPauseMs);
  }
  outMountMsgf(8779, drive->device, value);
  drive->fd = -1;
  return rc;
}

int WaitUntilReady(MmsDriveDesc* drive, pvrMountDesc* mp) {
  for (int second = 0; second < kReadyWaitSeconds; ++second) {
    if (PvrTestReady(drive, mp) == 1) return 0;
    pkDelayThread(1000);
  }
  // One last probe after the final pause, so a drive that became ready during the 360th second
  // still counts. The result is 0 when ready and 4 when not.
  return PvrTestReady(drive, mp) == 1 ? 0 : 4;
}

// `listed` says whether the drive was put on the library's list and must be taken off first. The
// ExtDriveInfo is detached, not freed: it belongs to the caller, which frees it with PK_FREE.
void DestroyDrive(MmsLibDesc* lib, MmsDriveDesc* drive, bool listed) {
  if (drive == nullptr) return;
  MmsLockMutex();
  if (listed) MmsRemoveFromDriveList(lib, drive);
  drive->libTypeData = nullptr;
  MmsDestroyDriveDesc(drive);
  MmsUnlockMutex();
}

MmsDriveDesc* CreateDrive(const std::string& library, const char* device, int devType, uint32_t readFormats,
                          uint32_t writeFormats) {
  MmsDriveAttrs a{};
  a.present = MMS_DA_DEVICE | MMS_DA_ONLINE;
  std::snprintf(a.device, sizeof a.device, "%s", device);
  a.devType = devType;
  a.readFormats = readFormats;
  a.writeFormats = writeFormats;
  a.online = 1;
  a.element = 0xFFFF;
  for (int& id : a.acsDriveId) id = 0xFFFF;
  MmsDriveDesc* d = nullptr;
  MmsLockMutex();
  int rc = MmsCreateDriveDesc(library.c_str(), static_cast<int>(library.size()), library.c_str(),
                              static_cast<int>(library.size()), &a, &d, 1);
  MmsUnlockMutex();
  if (rc != 0) return nullptr;
  // No device is open yet. ExtMountVolume closes its first descriptor only when fd is 0 or more,
  // so this must be negative until ExtOpenDrive succeeds.
  d->fd = -1;
  d->devType = devType;
  d->readFormats = readFormats;
  d->writeFormats = writeFormats;
  return d;
}

// The MOUNT exchange on a process of its own: the caller's code.
int ExtMount(const std::string& library, const char* volume, int side, int devType, int mode, int mountWait,
             uint32_t format, const char* location, char* volumeOut, char* deviceOut, size_t deviceSize,
             int* answered, Process* p) {
  int initResult = 0;
  // A start that fails gives 21 and a refused INITIALIZE gives 4. The process is not ended here on
  // any path: the caller owns `p`, keeps it for the life of a successful mount and terminates it
  // after a failure.
  int rc = ExtLibProcessInitialize(library, p, &initResult);
  if (rc != 0) return 21;
  if (initResult != 0) return 4;
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(library.c_str(), 0);
  if (lib != nullptr) lib->online = 1;
  MmsUnlockMutex();
  int sideSent = 0;
  // The request counts sides from 1 while the server counts from 0: side 0 is sent as 1 and side 1
  // as 2. Other values are refused, although the process is already running by then.
  if (side == 0) sideSent = 1;
  else if (side == 1) sideSent = 2;
  else {
    TRACE(TR_MMSLIB, "Unknown side specified (%d).\n", side);
    return 21;
  }
  char types[1024] = "";
  GeneratePriorityDeviceTypes(devType, format, mode, types, sizeof types);
  char user[256] = "";
  psExtGetUserid(user, sizeof user);
  int result = ExtSendMount(p->readFd, p->writeFd, library.c_str(), volume, mode, types, mountWait, user, sideSent,
                            location, volumeOut, MMS_VOLNAME_SIZE, deviceOut, deviceSize, answered);
  if (result == 0) TRACE(TR_MMSLIB, "Mounted volume '%s'\n", volumeOut);
  return HandleExtRetcodes(result, EXT_OP_MOUNT);
}

}  // namespace

// ---------------------------------------------------------------------------
// Replies and codes
// ---------------------------------------------------------------------------

void eatWhiteTail(char* text) {
  if (text == nullptr) return;
  size_t n = std::strlen(text);
  while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1])) != 0) text[--n] = '\0';
}

// Reads one byte at a time so that nothing after the line end is taken from the pipe. Returns 0
// with a zero-terminated line stripped of trailing white space. `*count` is the length before that
// stripping.
int ExtReadPipe(int readFd, char* buffer, size_t size, int* count) {
  if (count != nullptr) *count = 0;
  if (buffer == nullptr || size == 0) return EXT_RC_READ_FAILED;
  // One byte stays free for the terminator, and the length is capped at EXT_REPLY_MAX even for a
  // larger buffer.
  const size_t limit = size - 1 < static_cast<size_t>(EXT_REPLY_MAX) ? size - 1 : EXT_REPLY_MAX;
  size_t n = 0;
  int rc = 0;
  bool ended = false;  // a line end or the end of the output came
  // A reply is its whole line, however the manager's writes cut it.
  while (n < limit) {
    char c = 0;
    rc = psExtReadPipe(readFd, &c, 1);
    if (rc != 1 || c == '\n') {
      ended = true;
      break;
    }
    buffer[n++] = c;
  }
  if (!ended) {
    // The rest of a line too long is read past, so that the next reply is
    // the next line.
    char c = 0;
    while (psExtReadPipe(readFd, &c, 1) == 1 && c != '\n') {
    }
  }
  buffer[n] = '\0';
  if (count != nullptr) *count = static_cast<int>(n);
  // Fails only when not one character came. An empty line has rc 1 and is returned as an empty
  // reply, and text cut off by the end of the output is returned as it stands, for the callers to
  // check against the head they expect.
  if (n == 0 && rc != 1) {
    TRACE(TR_MMSLIB, "Error reading from exit, rc = %d\n", rc);
    return EXT_RC_READ_FAILED;
  }
  eatWhiteTail(buffer);
  return 0;
}

// The word must match a row exactly. This relies on ExtReadPipe having removed trailing white
// space, such as the carriage return of a manager that ends its lines with both characters.
int ExtHandleTextResults(const char* text) {
  for (const ResultName& r : kResults)
    if (text != nullptr && std::strcmp(text, r.text) == 0) return r.code;
  OUT_DIAG("Invalid response from exit (%s).~", text != nullptr ? text : "");
  return EXT_RC_BAD_REPLY;
}

// Maps a manager result to the code the server expects, which depends on the operation. TIMED_OUT,
// for example, becomes 2 for a mount or dismount and 156 for an eject or query. A nonzero result
// also puts out message 8769.
int HandleExtRetcodes(int result, int operation) {
  if (result == 0) return 0;
  const char* op = operation >= 0 && operation <= EXT_OP_RELEASE ? kOperationNames[operation] : "**Undefined**";
  outMountMsgf(8769, op, ResultText(result));
  // RELEASE results go back unmapped, so ExtDelete and ExtReleaseVolume return the EXT_RC_ code
  // itself.
  if (operation == EXT_OP_RELEASE) return result;
  const bool mount = operation == EXT_OP_MOUNT || operation == EXT_OP_DISMOUNT;
  switch (result) {
    case EXT_RC_DRIVE_ERROR:
    case EXT_RC_LIBRARY_ERROR:
      return mount ? 4 : 155;
    case EXT_RC_INTERNAL_ERROR:
      return mount ? 21 : 132;
    case EXT_RC_VOLUME_UNAVAILABLE:
    case EXT_RC_VOLUME_UNKNOWN:
    case EXT_RC_NOT_READY:
      return mount ? 3 : 187;
    case EXT_RC_CANCELLED:
    case EXT_RC_TIMED_OUT:
      return mount ? 2 : 156;
    default:
      // Results from 981 to 990 map to the same codes as an unexpected one, but without the
      // diagnostic.
      if (result >= 981 && result <= 990) return mount ? 21 : 132;
      OUT_DIAG("Unexpected return code = %d \n", result);
      return mount ? 21 : 132;
  }
}

void GeneratePriorityDeviceTypes(int devType, uint32_t format, int mode, char* list, size_t size) {
  if (list == nullptr || size == 0) return;
  // Cleared first, so that the list is a valid empty string if the call below adds nothing.
  // ExtMount puts it into the request as a single field, which is why ExtSendMount accepts no
  // blank in it.
  list[0] = '\0';
  MmsExtLibDevTypeList(PvrConvertIfOpenFormat(devType), format, mode != 0 ? 1 : 0, list, size);
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

int ExtSendInitialize(int readFd, int writeFd, const char* library) {
  if (int rc = CheckFields(library, nullptr); rc != 0) return rc;
  return sendReceiveGenericRequest(readFd, writeFd, std::string("INITIALIZE ") + library + "\n",
                                   std::string("INITIALIZE ") + library + " COMPLETE, RESULT=");
}

int ExtSendBeginBatch(int readFd, int writeFd) {
  return sendReceiveGenericRequest(readFd, writeFd, "BEGIN BATCH\n", "BEGIN BATCH COMPLETE, RESULT=");
}

int ExtSendEndBatch(int readFd, int writeFd) {
  return sendReceiveGenericRequest(readFd, writeFd, "END BATCH\n", "END BATCH COMPLETE, RESULT=");
}

int ExtSendDismount(int readFd, int writeFd, const char* library, const char* volume) {
  if (int rc = CheckFields(library, volume); rc != 0) return rc;
  const std::string names = std::string(library) + " " + volume;
  return sendReceiveGenericRequest(readFd, writeFd, "DISMOUNT " + names + "\n",
                                   "DISMOUNT " + names + " COMPLETE, RESULT=");
}

// The location is sent in quotes, so it may contain blanks but no quotes. A null location is sent
// as '' and the field is still there. The reply repeats the library and volume but not the
// location.
int ExtSendEject(int readFd, int writeFd, const char* library, const char* volume, const char* location) {
  const char* where = location != nullptr ? location : "";
  if (int rc = CheckFields(library, volume, where); rc != 0) return rc;
  const std::string names = std::string(library) + " " + volume;
  return sendReceiveGenericRequest(readFd, writeFd, "EJECT " + names + " '" + where + "'\n",
                                   "EJECT " + names + " COMPLETE, RESULT=");
}

int ExtSendRelease(int readFd, int writeFd, const char* library, const char* volume) {
  if (int rc = CheckFields(library, volume); rc != 0) return rc;
  const std::string names = std::string(library) + " " + volume;
  return sendReceiveGenericRequest(readFd, writeFd, "RELEASE " + names + "\n",
                                   "RELEASE " + names + " COMPLETE, RESULT=");
}

// The status stands before the result in this reply, so it is compared with three possible heads
// rather than handled by sendReceiveGenericRequest. `*inLibrary` is written only for IN_LIBRARY
// and NOT_IN_LIBRARY; on every other path it keeps the caller's value.
int ExtSendQuery(int readFd, int writeFd, const char* library, const char* volume, int* inLibrary) {
  if (int rc = CheckFields(library, volume); rc != 0) return rc;
  const std::string names = std::string(library) + " " + volume;
  char reply[EXT_REPLY_MAX + 1];
  int rc = Exchange(readFd, writeFd, "QUERY " + names + "\n", reply, sizeof reply);
  if (rc != 0) return rc;
  const std::string head = "QUERY " + names + " COMPLETE, STATUS=";
  const std::string in = head + "IN_LIBRARY, RESULT=SUCCESS";
  const std::string out = head + "NOT_IN_LIBRARY, RESULT=SUCCESS";
  const std::string undefined = head + "UNDEFINED, RESULT=";
  if (std::strncmp(reply, in.c_str(), in.size()) == 0) {
    if (inLibrary != nullptr) *inLibrary = 1;
    return 0;
  }
  if (std::strncmp(reply, out.c_str(), out.size()) == 0) {
    if (inLibrary != nullptr) *inLibrary = 0;
    return 0;
  }
  if (std::strncmp(reply, undefined.c_str(), undefined.size()) == 0) return ExtHandleTextResults(reply + undefined.size());
  OUT_DIAG("Invalid response from exit (%s).~", reply);
  return EXT_RC_BAD_REPLY;
}

// Sends MOUNT and takes the volume and device names out of the reply. `*answered` becomes 1 once
// the manager has reported SUCCESS, even if the names are then rejected, and tells the caller that
// a DISMOUNT is owed. It stays 0 when the exchange fails, the reply is malformed or the manager
// reports another result.
int ExtSendMount(int readFd, int writeFd, const char* library, const char* volume, int readWrite,
                 const char* deviceTypes, int mountWait, const char* user, int side, const char* location,
                 char* volumeOut, size_t volumeSize, char* deviceOut, size_t deviceSize, int* answered) {
  if (answered != nullptr) *answered = 0;
  const bool scratch = volume == nullptr || std::strcmp(volume, kScratch) == 0;
  const char* name = scratch ? kScratch : volume;
  if (int rc = CheckFields(library, name, location); rc != 0) return rc;
  const char* types = deviceTypes != nullptr ? deviceTypes : "";
  const char* who = user != nullptr ? user : "";
  if (!FieldIsSafe(types, false) || !FieldIsSafe(who, false)) return RefuseField("mount field", types);
  char line[8192];
  // The location field is left out altogether when there is none, and also for a scratch mount,
  // where no particular volume has been asked for yet.
  if (location != nullptr && !scratch)
    std::snprintf(line, sizeof line, "MOUNT %s %s %s %s %d %s %d '%s'\n", library, name,
                  readWrite != 0 ? "READWRITE" : "READONLY", types, mountWait, who, side, location);
  else
    std::snprintf(line, sizeof line, "MOUNT %s %s %s %s %d %s %d\n", library, name,
                  readWrite != 0 ? "READWRITE" : "READONLY", types, mountWait, who, side);
  char reply[EXT_REPLY_MAX + 1];
  int rc = Exchange(readFd, writeFd, line, reply, sizeof reply);
  if (rc != 0) return rc;

  // "MOUNT <library> <volume> COMPLETE ON <device>, RESULT=<result>"
  const std::string head = std::string("MOUNT ") + library + " ";
  auto mismatch = [&](const std::string& expected) {
    OUT_DIAG("/%s/%s/%d/\n", reply, expected.c_str(), static_cast<int>(expected.size()));
    return EXT_RC_BAD_REPLY;
  };
  if (std::strncmp(reply, head.c_str(), head.size()) != 0) return mismatch(head);
  const char* p = reply + head.size();
  const char* volumeEnd = nullptr;
  // For a scratch mount the manager picks the volume, so its name is whatever stands before the
  // next blank. An empty name is a mismatch.
  if (scratch) {
    volumeEnd = std::strchr(p, ' ');
    if (volumeEnd == nullptr || volumeEnd == p) return mismatch(head);
  } else {
    const size_t n = std::strlen(volume);
    if (std::strncmp(p, volume, n) != 0) return mismatch(head + volume);
    volumeEnd = p + n;
  }
  const char* on = " COMPLETE ON ";
  // The text must follow the volume name directly, which also catches a longer name with the same
  // beginning. If VOL1 was asked for and the reply says VOL10, the prefix matches, but "0 COMPLETE
  // ON" does not.
  if (std::strncmp(volumeEnd, on, std::strlen(on)) != 0) return mismatch(std::string(p, volumeEnd) + on);
  const char* device = volumeEnd + std::strlen(on);
  // The device runs up to the first comma, and the result tag must start right there. A device
  // name that contains a comma is therefore rejected as a bad reply.
  const char* deviceEnd = std::strchr(device, ',');
  const char* resultTag = ", RESULT=";
  if (deviceEnd == nullptr || std::strncmp(deviceEnd, resultTag, std::strlen(resultTag)) != 0)
    return mismatch(resultTag);
  const std::string reported(p, volumeEnd);
  const std::string deviceName(device, deviceEnd);
  const int result = ExtHandleTextResults(deviceEnd + std::strlen(resultTag));
  // Returns with `*answered` still 0: the manager says that it mounted nothing, so no DISMOUNT is
  // owed.
  if (result != 0) return result;
  if (!NameIsSafe(reported.c_str()) || !DeviceIsSafe(deviceName.c_str())) {
    // The manager mounted something: it is told to dismount it.
    if (answered != nullptr) *answered = 1;
    Copy(volumeOut, volumeSize, reported.c_str(), reported.size());
    if (deviceOut != nullptr && deviceSize > 0) deviceOut[0] = '\0';
    OUT_DIAG("Invalid response from exit (%s).~", reply);
    return EXT_RC_BAD_REPLY;
  }
  Copy(volumeOut, volumeSize, reported.c_str(), reported.size());
  Copy(deviceOut, deviceSize, deviceName.c_str(), deviceName.size());
  if (deviceName.size() >= deviceSize) {
    // A device name cut to its buffer would name another file.
    if (answered != nullptr) *answered = 1;
    deviceOut[0] = '\0';
    OUT_DIAG("Invalid response from exit (%s).~", reply);
    return EXT_RC_BAD_REPLY;
  }
  if (answered != nullptr) *answered = 1;
  return 0;
}

// ---------------------------------------------------------------------------
// The row's operations
// ---------------------------------------------------------------------------

int ExtInitialize(MmsLibDesc* lib) {
  if (lib == nullptr) return 0;
  // The name is copied and the reference taken while the mutex is still held; after the unlock
  // other threads may work on the descriptor.
  const std::string name = lib->name;
  lib->referenceCount += 1;
  MmsUnlockMutex();
  Process p;
  int initResult = 0;
  int rc = ExtLibProcessInitialize(name, &p, &initResult);
  MmsLockMutex();
  if (rc == 0 && initResult == 0) lib->online = 1;
  MmsUnlockMutex();
  ExtTerminate(&p);
  MmsLockMutex();
  if (lib->referenceCount > 0) lib->referenceCount -= 1;
  return 0;
}

int ExtMountVolume(char* volumeName, const char*, MmsMountReq* request, pvrMountDesc* mp) {
  if (volumeName == nullptr || request == nullptr || mp == nullptr || mp->devClass == nullptr) return 21;
  mp->drive = nullptr;
  const std::string library = mp->devClass->library;
  const int devType = mp->devClass->devType;
  const int mountWait = mp->devClass->mountWait;
  const bool scratch = request->scratch != 0;
  const int mode = request->mode != 0 ? 1 : 0;
  // A scratch volume is mounted to be written, so a read-only request for one is refused before a
  // process is started.
  if (scratch && mode == 0) return 4;
  std::string location;
  if (!scratch) location = VolumeLocation(volumeName);
  // Checked before ExtMount starts a process, so that a name or location that cannot be sent costs
  // nothing and comes back as 132.
  if (int rc = CheckFields(library.c_str(), scratch ? kScratch : volumeName, location.empty() ? nullptr : location.c_str());
      rc != 0)
    return rc;
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(library.c_str(), 0);
  MmsUnlockMutex();
  if (lib == nullptr) return 4;

  Process p;
  char reported[MMS_VOLNAME_SIZE] = "";
  char device[sizeof(MmsDriveDesc::device)] = "";
  int answered = 0;
  MmsDriveDesc* drive = nullptr;
  bool listed = false;
  bool opened = false;
  ExtDriveInfo* info = nullptr;
  int rc = ExtMount(library, scratch ? kScratch : volumeName, request->side, devType, mode, mountWait,
                    static_cast<uint32_t>(request->format), location.empty() ? nullptr : location.c_str(), reported,
                    device, sizeof device, &answered, &p);
  if (rc != 0) {
    if (rc == 3) outMountMsgf(8313, scratch ? kScratch : volumeName, library.c_str());
  } else {
    // The drive is described twice. This first descriptor has the device class's type and no
    // formats and serves to open the device and ask for its model. The second is created from the
    // type and formats that the query returns.
    MmsDriveDesc* first = CreateDrive(library, device, devType, 0, 0);
    if (first == nullptr) rc = 21;
    if (rc == 0 && ExtOpenDrive(first, mode) != 0) rc = 4;
    PvrModelQuery q{};
    if (rc == 0) {
      q.device = first->device;
      q.fd = first->fd;
      q.devType = devType;
      q.inquiryDevType = 127;
      int modelRc = mm::Neighbours().getModel(&q);
      if (modelRc != 0) {
        OUT_DIAG("Unable to obtain model type for '%s', rc = %d\n", device, modelRc);
        rc = 4;
      }
    }
    if (rc == 0) {
      drive = CreateDrive(library, device, q.devType, q.readFormats, q.writeFormats);
      if (drive == nullptr) rc = 21;
    }
    if (first != nullptr) {
      if (drive != nullptr) {
        // The open descriptor moves to the final drive. Setting the first one's fd to -1 makes
        // clear that it no longer owns the file when it is destroyed below. If there is no final
        // drive, the file is closed through the first one.
        drive->fd = first->fd;
        drive->model = q.model;
        first->fd = -1;
        opened = true;
      } else if (first->fd >= 0) {
        PvrCloseDrive(first);
      }
      DestroyDrive(lib, first, false);
    }
    if (rc == 0) {
      drive->state = MMS_DRIVE_RESERVED;
      // Not ready is traced but does not end the mount; the label read below decides.
      if (WaitUntilReady(drive, mp) != 0) TRACE(TR_MMSLIB, "Error waiting for drive to become ready, rc = %d\n", 4);
      MmsLockMutex();
      MmsInsertIntoDriveList(lib, drive);
      MmsUnlockMutex();
      listed = true;
      info = static_cast<ExtDriveInfo*>(PK_ALLOC(sizeof(ExtDriveInfo)));
      if (info == nullptr) rc = 21;
    }
    if (rc == 0) {
      std::memset(info, 0, sizeof *info);
      // The process outlives this call: its pipes and pid are kept with the drive, and
      // ExtDismountVolume later sends DISMOUNT over them. `p` still has the same values, so a
      // failure further down can end the process through `p`, while `info` needs only to be freed.
      info->readFd = p.readFd;
      info->writeFd = p.writeFd;
      info->pid = p.pid;
      std::snprintf(info->volume, sizeof info->volume, "%s", reported);
      MmsLockMutex();
      // Set once the volume name is filled in, and under the mutex, because FindDriveLocked reads
      // it through other threads. From here on the volume counts as mounted.
      drive->libTypeData = info;
      MmsUnlockMutex();
      char label[MMS_VOLNAME_SIZE] = "";
      int sideRead = 0;
      int labelRc = PvrReadLabel(drive, mp, label, &sideRead);
      // The manager's word is not enough: the label on the medium must match the volume it
      // reported. For two-sided optical media the side read must also be the one requested.
      if (labelRc == 0 && std::strcmp(label, reported) == 0) {
        if (PvrIsTwoSidedOptical(drive) != 0 && sideRead != request->side) {
          TRACE(TR_MMSLIB, "Wrong side of media loaded.  Expected %d...Actual %d.\n", request->side, sideRead);
          rc = 4;
        } else {
          mp->drive = drive;
          outMountMsgf(8337, PvrDevTypeString(drive->devType), reported, MmsGetDriveString(drive));
          // Tells the caller which volume was mounted, which matters for scratch, where the
          // manager chose it. The caller's buffer must hold MMS_VOLNAME_SIZE bytes.
          std::snprintf(volumeName, MMS_VOLNAME_SIZE, "%s", reported);
          drive->state = MMS_DRIVE_LOADED;
          return 0;
        }
      } else if (labelRc == 0) {
        outMountMsgf(8356, label, reported, library.c_str());
        rc = 3;
      } else {
        outMountMsgf(8355, reported, MmsGetDriveString(drive));
        rc = 3;
      }
    }
  }
  // The failure: the manager frees what it mounted, the process ends, the
  // drive goes, and a scratch volume given to this mount goes back.
  if (opened && drive != nullptr) {
    // The server lets go of the medium and closes the device before the manager is asked to take
    // the volume out of the drive.
    PvrEjectVolume(drive, mp);
    PvrCloseDrive(drive);
  }
  if (answered != 0 && p.started) ExtSendDismount(p.readFd, p.writeFd, library.c_str(), reported);
  ExtTerminate(&p);
  if (drive != nullptr) {
    MmsLockMutex();
    // Detached before `info` is freed, since the drive may still be on the list, where
    // FindDriveLocked would follow the pointer.
    drive->libTypeData = nullptr;
    MmsUnlockMutex();
  }
  if (info != nullptr) PK_FREE(info);
  DestroyDrive(lib, drive, listed);
  // The mount's own process has ended by now, so ExtDelete starts another one for the RELEASE.
  if (scratch && answered != 0 && reported[0] != '\0') ExtDelete(library, reported);
  mp->drive = nullptr;
  return rc;
}

int ExtDismountVolume(MmsDriveDesc* drive, const char* volumeName, pvrMountDesc* mp) {
  if (drive == nullptr || drive->library == nullptr) return 21;
  MmsLibDesc* lib = drive->library;
  auto* info = static_cast<ExtDriveInfo*>(drive->libTypeData);
  // The names are copied because the messages at the end need them after the device is closed, and
  // the descriptor is destroyed soon after.
  const std::string library = lib->name;
  const std::string driveName = MmsGetDriveString(drive);
  const std::string typeName = PvrDevTypeString(drive->devType);
  const std::string volume = info != nullptr ? info->volume : (volumeName != nullptr ? volumeName : "");
  int eject = PvrEjectVolume(drive, mp);
  if (eject != 0) TRACE(TR_MMSLIB, "PvrEjectVolume failed, rc = %d.  Dismount anyway\n", eject);
  PvrCloseDrive(drive);
  // Stays a failure when the drive has no ExtDriveInfo, as there is then no process to send
  // DISMOUNT to.
  int result = EXT_RC_READ_FAILED;
  bool release = false;
  if (info != nullptr) {
    result = ExtSendDismount(info->readFd, info->writeFd, library.c_str(), volume.c_str());
    Process p;
    // Rebuilds the Process from the values saved at mount time, so that ExtTerminate can end it.
    // `started` has to be set, or that call would do nothing.
    p.readFd = info->readFd;
    p.writeFd = info->writeFd;
    p.pid = info->pid;
    p.started = true;
    ExtTerminate(&p);
    release = info->releaseOnDismount != 0;
  }
  int rc = HandleExtRetcodes(result, EXT_OP_DISMOUNT);
  if (rc == 0) outMountMsgf(8468, typeName.c_str(), volume.c_str(), driveName.c_str(), library.c_str());
  else outMountMsgf(8469, typeName.c_str(), volume.c_str(), driveName.c_str(), library.c_str());
  // Carries out a release that ExtDeleteVolume put off while the volume was mounted. It runs
  // whether or not the dismount succeeded, and its result does not change `rc`.
  if (release) ExtDelete(library, volume.c_str());
  MmsLockMutex();
  // The drive goes even when the dismount failed, because its process has ended and its device is
  // closed. The failure lives on in the return code and in the mount point's status.
  MmsRemoveFromDriveList(lib, drive);
  drive->libTypeData = nullptr;
  MmsDestroyDriveDesc(drive);
  if (mp != nullptr) {
    mp->drive = nullptr;
    if (rc != 0) mp->status = MP_IDLE_DISMOUNT_FAILED;
  }
  if (lib->referenceCount > 0) lib->referenceCount -= 1;
  MmsUnlockMutex();
  if (info != nullptr) PK_FREE(info);
  return rc;
}

// Gives a volume back to the manager. One that is mounted is only marked, and ExtDismountVolume
// releases it later; otherwise RELEASE is sent now. The result is 0 in every case, so failures
// show up in messages alone.
int ExtDeleteVolume(const char* libraryName, const char* volumeName) {
  if (volumeName == nullptr) return 0;
  MmsLibDesc* lib = TakeLibrary(libraryName);
  if (lib == nullptr) {
    UnknownLibrary(libraryName);
    return 0;
  }
  bool mounted = false;
  MmsLockMutex();
  if (MmsDriveDesc* d = FindDriveLocked(lib, volumeName)) {
    // Search and mark share one locked section, so the drive and its ExtDriveInfo cannot be
    // detached between the two.
    static_cast<ExtDriveInfo*>(d->libTypeData)->releaseOnDismount = 1;
    mounted = true;
  }
  MmsUnlockMutex();
  if (mounted) TRACE(TR_MMSLIB, "Volume %s marked for release\n", volumeName);
  MmsUpdateInvEntry(lib->name, volumeName, 0, 0, nullptr, 0, 1);
  if (!mounted) ExtDelete(lib->name, volumeName);
  MmsReleaseLibRef(lib);
  return 0;
}

int ExtValidateLibAttribs(MmsLibAttribs* current, MmsLibAttribs* requested, void* merged, int* badMask) {
  auto* out = static_cast<MmsLibAttribs*>(merged);
  if (requested == nullptr || out == nullptr) return 162;
  // With `current` the request is laid over the existing attributes; without it, over defaults for
  // a new library. On an error the result may already hold attributes from lower bits, so it
  // should be used only after a return of 0.
  if (current != nullptr) *out = *current;
  else {
    std::memset(out, 0, sizeof *out);
    out->lanFree = 1;
    out->obeyMountRetention = 0;
  }
  for (int bit = 0; bit < 32; ++bit) {
    const uint32_t mask = 1u << bit;
    // The bits are taken from the lowest up, and the first bad one ends the check. If bit 3 is set
    // and is none of the three attributes handled here, `*badMask` becomes 8 and the return code
    // is 162. A LANFREE value of 0 gives 161 instead.
    if ((requested->present & mask) == 0) continue;
    if (mask == MMS_LA_LIBTYPE) {
      out->libType = requested->libType;
    } else if (mask == MMS_LA_LANFREE) {
      if (requested->lanFree == 0) {
        if (badMask != nullptr) *badMask = static_cast<int>(mask);
        return 161;
      }
      out->lanFree = requested->lanFree;
    } else if (mask == MMS_LA_OBEYMOUNTRET) {
      out->obeyMountRetention = requested->obeyMountRetention;
    } else {
      if (badMask != nullptr) *badMask = static_cast<int>(mask);
      return 162;
    }
    out->present |= mask;
  }
  return 0;
}

int ExtValidateDriveAttribs(MmsLibDesc*, MmsDriveDesc*, MmsDriveAttrs*, void*, int*) { return MMS_RC_NOT_SUPPORTED; }

int ExtBeginDefineLib(tmTxnDesc*, MmsLibDesc* lib) {
  if (lib == nullptr) return 0;
  lib->online = 1;
  lib->libraryExtension = nullptr;
  return 0;
}

int ExtBeginDeleteLib(tmTxnDesc*, MmsLibDesc* lib) {
  if (lib == nullptr) return 0;
  // A drive is listed only while a volume is being mounted or is mounted, so a non-empty list
  // means that the library is in use. ExtBeginUpdateLib applies the same rule.
  return lib->driveHead != nullptr ? kLibInUse : 0;
}

int ExtBeginUpdateLib(tmTxnDesc* t, MmsLibUpdate* update) {
  return update != nullptr ? ExtBeginDeleteLib(t, update->library) : 0;
}

// Opens a process that serves the ejects, queries and releases of one batch. On success the
// library reference and the process stay with the batch until ExtBatchEnd; on failure the process,
// the memory and the reference are given back here.
int ExtBatchStart(const char* libraryName, void** batchOut) {
  if (batchOut != nullptr) *batchOut = nullptr;
  MmsLibDesc* lib = TakeLibrary(libraryName);
  if (lib == nullptr) {
    UnknownLibrary(libraryName);
    return MMS_RC_NO_LIBRARY;
  }
  auto* batch = static_cast<ExtBatch*>(PK_ALLOC(sizeof(ExtBatch)));
  if (batch == nullptr) {
    MmsReleaseLibRef(lib);
    return MMS_RC_NO_MEMORY;
  }
  Process p;
  int initResult = 0;
  int rc = ExtLibProcessInitialize(lib->name, &p, &initResult);
  // From here one code stands for the start, INITIALIZE and BEGIN BATCH, and each step runs only
  // if the one before it succeeded.
  if (rc == 0) rc = initResult;
  if (rc == 0) rc = ExtSendBeginBatch(p.readFd, p.writeFd);
  if (rc != 0) {
    ExtTerminate(&p);
    PK_FREE(batch);
    MmsReleaseLibRef(lib);
    return rc;
  }
  batch->readFd = p.readFd;
  batch->writeFd = p.writeFd;
  batch->pid = p.pid;
  if (batchOut != nullptr) *batchOut = batch;
  return 0;
}

int ExtBatchEnd(const char* libraryName, void* batchHandle) {
  auto* batch = static_cast<ExtBatch*>(batchHandle);
  if (batch == nullptr) return kInternal;
  int rc = MMS_RC_NO_LIBRARY;
  if (MmsLibDesc* lib = KnownLibrary(libraryName)) {
    rc = ExtSendEndBatch(batch->readFd, batch->writeFd);
    // KnownLibrary takes no reference; the one given up here was taken by ExtBatchStart.
    MmsReleaseLibRef(lib);
  }
  // The process is ended and the batch freed even if END BATCH failed or the library is no longer
  // known. The handle must not be used after this call.
  Process p;
  p.readFd = batch->readFd;
  p.writeFd = batch->writeFd;
  p.pid = batch->pid;
  p.started = true;
  ExtTerminate(&p);
  PK_FREE(batch);
  return rc;
}

int ExtEjectVolume(const char* libraryName, const char* volumeName, char* location, void* batchHandle) {
  auto* batch = static_cast<ExtBatch*>(batchHandle);
  MmsLibDesc* lib = TakeLibrary(libraryName);
  if (lib == nullptr) {
    UnknownLibrary(libraryName);
    return MMS_RC_NO_LIBRARY;
  }
  int rc = 0;
  if (volumeName != nullptr && VolumeMounted(lib, volumeName)) {
    OUT_DIAG("Volume %s in use.\n", volumeName);
    rc = kVolumeInUse;
  } else if (batch == nullptr) {
    rc = kInternal;
  } else {
    // Checked ahead of ExtSendEject, so that a refused field returns 132 directly instead of
    // passing through HandleExtRetcodes, which would add message 8769.
    rc = CheckFields(libraryName, volumeName, location != nullptr ? location : "");
    if (rc == 0)
      rc = HandleExtRetcodes(ExtSendEject(batch->readFd, batch->writeFd, libraryName, volumeName, location),
                             EXT_OP_EJECT);
  }
  MmsReleaseLibRef(lib);
  return rc;
}

int ExtQueryVolume(const char* libraryName, const char* volumeName, void* batchHandle, int* inLibrary) {
  auto* batch = static_cast<ExtBatch*>(batchHandle);
  // No reference is taken, as the open batch already holds one from ExtBatchStart. The library is
  // looked up before the handle is checked, so an unknown name gives MMS_RC_NO_LIBRARY even
  // without a batch.
  MmsLibDesc* lib = KnownLibrary(libraryName);
  if (lib == nullptr) return MMS_RC_NO_LIBRARY;
  if (batch == nullptr) return kInternal;
  if (int rc = CheckFields(libraryName, volumeName); rc != 0) return rc;
  return HandleExtRetcodes(ExtSendQuery(batch->readFd, batch->writeFd, libraryName, volumeName, inLibrary),
                           EXT_OP_QUERY);
}

int ExtReleaseVolume(const char* libraryName, const char* volumeName, void* batchHandle, void*) {
  auto* batch = static_cast<ExtBatch*>(batchHandle);
  MmsLibDesc* lib = KnownLibrary(libraryName);
  if (lib == nullptr) return MMS_RC_NO_LIBRARY;
  if (volumeName == nullptr || batch == nullptr) return kInternal;
  if (int rc = CheckFields(libraryName, volumeName); rc != 0) return rc;
  // A mounted volume is refused with 3 here, not marked for later as in ExtDeleteVolume. The test
  // comes before the inventory update, so a refused volume keeps its entry unchanged.
  if (VolumeMounted(lib, volumeName)) {
    outMountMsgf(8442, "MOVE MEDIA", volumeName, libraryName);
    return 3;
  }
  MmsUpdateInvEntry(libraryName, volumeName, 0, 0, nullptr, 0, 1);
  return HandleExtRetcodes(ExtSendRelease(batch->readFd, batch->writeFd, libraryName, volumeName), EXT_OP_RELEASE);
}

// The drive is returned after the mutex has been given up and no reference is taken, so a dismount
// in another thread can destroy it while the caller still holds the pointer.
MmsDriveDesc* ExtFindDriveDesc(MmsLibDesc* lib, const char* volume) {
  if (lib == nullptr || volume == nullptr) return nullptr;
  MmsLockMutex();
  MmsDriveDesc* d = FindDriveLocked(lib, volume);
  MmsUnlockMutex();
  return d;
}

const MmsLibCallVector* MmsExtLibRow() {
  // Built once, on the first call, which C++ guarantees even when several threads arrive together.
  // Operations not assigned here keep their zero value from the braces. The pointer stays valid
  // until the program ends.
  static const MmsLibCallVector row = [] {
    MmsLibCallVector r{};
    r.Initialize = ExtInitialize;
    r.MountVolume = ExtMountVolume;
    r.DismountVolume = ExtDismountVolume;
    r.DeleteVolume = ExtDeleteVolume;
    r.ValidateLibAttribs = ExtValidateLibAttribs;
    r.ValidateDriveAttribs = ExtValidateDriveAttribs;
    r.BeginDefineLib = ExtBeginDefineLib;
    r.BeginUpdateLib = ExtBeginUpdateLib;
    r.BeginDeleteLib = ExtBeginDeleteLib;
    r.BatchStart = ExtBatchStart;
    r.BatchEnd = ExtBatchEnd;
    r.EjectVolume = ExtEjectVolume;
    r.QueryVolume = ExtQueryVolume;
    r.ReleaseVolume = ExtReleaseVolume;
    return r;
  }();
  return &row;
}
