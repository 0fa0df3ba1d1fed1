// The 661X library type, shared by its files: the library's and the drive's
// parts of the descriptors, the activity gate, the library operations with
// their parameter blocks as the library manager takes them, the category
// changes and the category inventory. See library/README.md, "661X
// libraries".
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/pk.h"
#include "library/mm.h"
#include "library/mm_int.h"

namespace mm::flag {

struct FlagInvList;

// Return codes of the 661X library type beyond the core's.
enum FlagResult {
  FLAG_RC_VOLUME_UNUSABLE = 3,
  FLAG_RC_MOUNT_FAILED = 4,
  FLAG_RC_DISMOUNT_BUSY = 30,
  FLAG_RC_NO_DRIVE = 50,
  FLAG_RC_OPERATION = 153,      // a library operation failed
  FLAG_RC_DEVICE_NUMBER = 154,
  FLAG_RC_NOT_INITIALISED = 173,
  FLAG_RC_NO_DEVICE = 174,
  FLAG_RC_CHECKIN_FAILED = 175,
  FLAG_RC_CHECKOUT_FAILED = 176,
  FLAG_RC_ALREADY_RECORDED = 178,
  FLAG_RC_NOT_IN_LIBRARY = 179,
  FLAG_RC_VOLUME_BUSY = 180,
  FLAG_RC_SCRATCH_IN_USE = 181,
  FLAG_RC_DEVTYPE = 182,
  FLAG_RC_AUDIT_FAILED = 183,
  FLAG_RC_CANNOT_MOUNT = 187,
  FLAG_RC_WRITE_PROTECTED = 188,
  FLAG_RC_LABEL_FAILED = 194,
  FLAG_RC_NOT_COMPLETED = 195,
  FLAG_RC_AUDIT_CANCELLED = 196,
  FLAG_RC_COMPLETION_CANCELLED = 197,
  FLAG_RC_EJECT_OPEN = 208,
  FLAG_RC_NO_DRIVE_IN_TIME = 241,
  FLAG_RC_NO_RETRY = 251,
  FLAG_RC_DRIVE_OPEN = 8418,
};

// Categories.
constexpr uint16_t FLAG_CAT_INSERT = 65280;   // 0xFF00
constexpr uint16_t FLAG_CAT_EJECT = 65296;    // 0xFF10
constexpr uint16_t FLAG_CAT_BULK = 65297;     // 0xFF11
constexpr uint16_t FLAG_CAT_DEFAULT_SCRATCH = 301;
constexpr uint16_t FLAG_CAT_DEFAULT_PRIVATE = 300;
constexpr uint32_t FLAG_CAT_HIGHEST = 65279;
// A cartridge in a drive with one of these categories counts as absent.
bool AbsentCategory(uint16_t category);

// Device types of the device-attribute byte.
constexpr int FLAG_DEVTYPE_UNKNOWN = 998;
constexpr int FLAG_DEVTYPE_CARTRIDGE = 3;
constexpr int FLAG_DEVTYPE_6720 = 8;
constexpr int FLAG_DEVTYPE_6742 = 25;
int TranslateDevType(uint8_t attribute);

// Activities.
enum FlagActivity {
  FLAG_ACT_INIT = 0,
  FLAG_ACT_AUDIT = 1,
  FLAG_ACT_MANUAL_CHECKIN = 2,
  FLAG_ACT_AUTO_CHECKIN = 3,
  FLAG_ACT_CHECKOUT = 4,
  FLAG_ACT_MOUNT = 5,
  FLAG_ACT_DISMOUNT = 6,
};
constexpr int FLAG_ACTIVITIES = 7;
static_assert(FLAG_ACTIVITIES == LIB_ACTIVITIES);
extern const int32_t (&FlagActivitiesCompatible)[FLAG_ACTIVITIES][FLAG_ACTIVITIES];
const char* ActivityName(int activity);

// One queued category change.
struct FlagCatChange {
  FlagCatChange* prev;
  FlagCatChange* next;
  uint16_t category;
  char volume[10];
};

// One name of the inventory rows a library deletion removed.
struct FlagResidual {
  FlagResidual* next;
  char volume[MMS_VOLNAME_SIZE];
};

// The library's part (`libraryExtension`). The counts, the queue of
// activities and the residual list are guarded by the media-management
// mutex, the category-change queue by `catMutex`.
struct FlagConfig {
  int32_t mountedVolumes;
  FlagWaiter* waitHead;
  FlagWaiter* waitTail;
  int32_t activityCount[FLAG_ACTIVITIES];
  FlagResidual* residual;
  int32_t devType;              // the drives' device type; 998 while unknown
  FlagCatChange* catHead;
  FlagCatChange* catTail;
  MutexHandle catMutex;
};

// The drive's part (`libTypeData`).
struct FlagDrivePart {
  int32_t deviceNumber;         // -1 until known
  int32_t second;
  char lastDismounted[4100];
};

FlagConfig* Config(const MmsLibDesc* library);
FlagDrivePart* DrivePart(const MmsDriveDesc* drive);
// 0 or 131; nothing when the library has its part.
int CreateConfig(MmsLibDesc* library);
void DestroyConfig(MmsLibDesc* library);
// A zero-filled drive part with device number -1: 0 or 131.
int CreateDrivePart(MmsDriveDesc* drive);
void FreeDrivePart(MmsDriveDesc* drive);

// ---------------------------------------------------------------------------
// Library operations
// ---------------------------------------------------------------------------

constexpr uint32_t FLAG_OP_QUERY = 0x045C6D37;
constexpr uint32_t FLAG_OP_MOUNT = 0x004C6D31;
constexpr uint32_t FLAG_OP_DEMOUNT = 0x004C6D32;
constexpr uint32_t FLAG_OP_SET_DEVCAT = 0x00406D39;
constexpr uint32_t FLAG_OP_SET_VOLCAT = 0x00506D34;
constexpr uint32_t FLAG_OP_COMPLETION = 0x00586D38;

constexpr int FLAG_QUERY_SIZE = 1116;
constexpr int FLAG_MOUNT_SIZE = 76;
constexpr int FLAG_SET_DEVCAT_SIZE = 64;
constexpr int FLAG_SET_VOLCAT_SIZE = 80;
constexpr int FLAG_COMPLETION_SIZE = 88;

// Offsets of the blocks.
namespace op {
// LibOpMount (mount and demount).
constexpr int MOUNT_DEVICE = 8, MOUNT_SOURCE_CAT = 18, MOUNT_VOLUME = 20, MOUNT_CC = 28, MOUNT_REQUEST = 36,
              MOUNT_SENSE_LENGTH = 40, MOUNT_SENSE = 44;
// LibOpSetVolCat.
constexpr int VOLCAT_NO_WAIT = 12, VOLCAT_TARGET = 16, VOLCAT_SOURCE = 18, VOLCAT_VOLUME = 20, VOLCAT_CC = 28,
              VOLCAT_REQUEST = 36, VOLCAT_SENSE_LENGTH = 44, VOLCAT_SENSE = 48;
// LibOpSetDevCat.
constexpr int DEVCAT_DEVICE = 8, DEVCAT_VALUE = 12, DEVCAT_CATEGORY = 16, DEVCAT_CC = 20, DEVCAT_SENSE_LENGTH = 28,
              DEVCAT_SENSE = 32;
// LibOpCompletion.
constexpr int COMPL_DEVICE = 8, COMPL_REQUEST = 12, COMPL_CC = 16, COMPL_SENSE_LENGTH = 32, COMPL_SENSE = 36,
              COMPL_DONE = 68, COMPL_PROGRESS = 69, COMPL_RESULT = 70;
// LibOpQuery.
constexpr int QUERY_DEVICE = 8, QUERY_SEQUENCE = 12, QUERY_TYPE = 16, QUERY_CATEGORY = 20, QUERY_VOLUME = 32,
              QUERY_CC = 40, QUERY_SENSE_LENGTH = 52, QUERY_SENSE = 56;
constexpr int QUERY_VOLUME_DATA = 1, QUERY_LIBRARY_DATA = 2, QUERY_CATEGORY_INVENTORY = 5, QUERY_DEVICE_DATA = 6;
// Reply data (big-endian).
constexpr int VOL_ATTRIBUTE = 90, VOL_CATEGORY = 97;
constexpr int LIB_STATE = 89;
constexpr int INV_ENTRIES = 98, INV_ENTRY_SIZE = 10, INV_MAX_ENTRIES = 100, INV_NEXT_SEQUENCE = 1098;
constexpr int DEV_VOLUME = 90, DEV_CATEGORY = 96, DEV_STATUS = 100;
// A category-inventory entry.
constexpr int ENTRY_CATEGORY = 0, ENTRY_VOLUME = 2, ENTRY_FLAG = 8, ENTRY_ATTRIBUTE = 9;
constexpr uint8_t ENTRY_MARKED = 0x40;
// Sense bytes kept of a reply.
constexpr int SENSE_MAX = 32;
}  // namespace op

// Block fields: requests in this machine's order, reply data big-endian.
void PutHost32(uint8_t* block, int offset, int32_t value);
void PutHost16(uint8_t* block, int offset, uint16_t value);
int32_t GetHost32(const uint8_t* block, int offset);
uint16_t GetBig16(const uint8_t* block, int offset);
int32_t GetBig32(const uint8_t* block, int offset);
// The volume name's first 8 characters padded with blanks (null: blanks).
void PutVolume(uint8_t* block, int offset, const char* volume);
// A reply's blank-padded name of `width` characters up to its first blank
// (`out` holds width + 1 bytes).
void GetVolume(const uint8_t* block, int offset, int width, char* out);
// Where the completion code and sense data of a function code's block are
// (false for an unknown function code).
struct BlockLayout {
  int size, cc, senseLength, sense;
};
bool LayoutOf(uint32_t function, BlockLayout* layout);
// The sense bytes of a reply (at most SENSE_MAX, never past the block): the
// count kept.
int ReplySense(uint32_t function, const uint8_t* block, uint8_t* sense, int32_t* completionCode);
// "%.2X" then ".%.2X" while the text stays shorter than `limit` - 1.
void BuildSenseString(const uint8_t* sense, int count, char* text, size_t limit);

// The readers of the library manager's replies (outside input):
// a completed operation's result (0, 187, 195 not here, 197 or 153), or -1
// while it is not completed (`*inProgress` for progress state 3); one
// category-inventory chunk appended to the list (`*end` when an entry ends
// the inventory): 0 or 131.
int CompletionOutcome(const uint8_t* block, bool* inProgress);
int ReadCatInvChunk(const char* library, const uint8_t* block, int withMarked, FlagInvList* list, bool* end);

// Control points of a library (MmsAcquireAuto's open and close).
int OpenControlPoint(MmsAutoDesc* controlPoint);
void CloseControlPoint(MmsAutoDesc* controlPoint);

// One library operation on an open control point.
int ExecuteLibOp(MmsAutoDesc* controlPoint, uint32_t function, uint8_t* block, int size, int wait, int quiet);
int WaitLibOpCompletion(MmsAutoDesc* controlPoint, uint32_t function, int32_t requestId, int32_t deviceNumber);

int LibMount(MmsDriveDesc* drive, const char* volume, uint16_t sourceCategory);
int LibDismount(MmsDriveDesc* drive, uint16_t category, const char* volume, int quiet, pvrMountDesc* mountPoint);
int LibSetVolCat(MmsLibDesc* library, const char* volume, uint16_t sourceCategory, uint16_t targetCategory);
int LibSetDevCat(MmsDriveDesc* drive, uint16_t category);
// `volume` holds 7 bytes; any output may be null.
int LibQueryDevData(MmsDriveDesc* drive, char* volume, uint8_t* status, uint16_t* category);
int LibQueryVolData(MmsLibDesc* library, const char* volume, uint16_t* category, int* deviceType);
int LibQueryCatInvData(MmsLibDesc* library, uint8_t* block);
int TestLibReady(MmsLibDesc* library);
// `list` null: the library's own list (built when it has none).
int ValidateDevices(MmsLibDesc* library, MmsAutoDesc* list);

int FindDevNo(MmsDriveDesc* drive, int32_t* deviceNumber, int32_t* second, int openHandle);

// ---------------------------------------------------------------------------
// Activities (the media-management mutex is taken inside)
// ---------------------------------------------------------------------------

// Mutex held.
// The library type's activity gate (mm_int.h).
const LibActivityGate& ActivityGate();
int ActivityCanBegin(MmsLibDesc* library, int activity, int checkWaiters);
int BeginActivity(const char* libraryName, int activity, FlagWaiter** waiterOut);
void EndActivity(const char* libraryName, int activity);
// A cancel of an audit that waits for its turn (mutex held): the waiter
// leaves the queue with 196.
void CancelWaitingAudit(MmsLibDesc* library, FlagWaiter* waiter);

// ---------------------------------------------------------------------------
// The library type (library/flag_libtype.cpp, library/flag_mount.cpp)
// ---------------------------------------------------------------------------

int PerformInit(MmsLibDesc* library);
// The body of "InitThread" on the calling thread (the tests).
int RunInitThreadForTest(MmsLibDesc* library);
int GetLibDevType(MmsLibDesc* library);
void ReturnDrive(MmsDriveDesc* drive);
void ReleaseDrive(MmsDriveDesc* drive);
int QueueCatChange(MmsLibDesc* library, const char* volume, uint16_t category);
int AttemptCatChange(MmsLibDesc* library);
void CancelCatChange(MmsLibDesc* library, const char* volume);
void PurgeCatChange(MmsLibDesc* library);
// In a transaction of its own: 0 with `*present` and `*status`, or a code.
int FetchVolumeStatus(const char* library, const char* volume, int* present, int* status);

// ---------------------------------------------------------------------------
// Category inventory, check-in, labelling and audit (library/flag_checkin.cpp)
// ---------------------------------------------------------------------------

struct FlagInvItem {
  FlagInvItem* prev;
  FlagInvItem* next;
  uint16_t category;
  int32_t devType;
  char volume[7];
};
struct FlagInvList {
  FlagInvItem* head;
  FlagInvItem* tail;
};
int BuildCatInv(MmsLibDesc* library, uint16_t category, int withMarked, FlagInvList* list);
int BuildInvList(MmsLibDesc* library, int withInsert, int withMarked, FlagInvList* list);
void DestroyInvList(FlagInvList* list);
void DeleteInvItem(FlagInvList* list, FlagInvItem* item);
int PerformAudit(MmsLibDesc* library);

}  // namespace mm::flag

// The 661X row of MmsLibCallVector.
const MmsLibCallVector* MmsFlagLibRow();
