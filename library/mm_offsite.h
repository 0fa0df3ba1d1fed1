// The media moves of media management and disaster recovery: what a move
// needs of a device class and its library, the codes, volume lists and
// command files of the offsite movement, and the vector through which the
// media commands reach the recovery component's services. The media
// commands (library/mms_media.h) and disaster recovery (recovery/) include
// it.
#pragma once

#include <cstdint>

#include "kernel/date.h"

struct tmTxnDesc;
struct OutputStream;

// ===========================================================================
// Library and device-class queries for media moves
// (library/mms_media_query.cpp). Codes are the storage services' own.
// ===========================================================================

// What a media move needs of a device class and its library (tracked
// memory, zeroed).
struct PvrDevLibDesc {
  int32_t classId;
  int32_t devType;           // the retired code 100 given as 18
  char libName[32];
  int32_t libType;           // filled by the caller (pvrGetLibType)
  char prefix[9];
  char serverName[4099];
  int32_t twoSided;
  int32_t inLibChecked;      // the in-library test was made
  int32_t inLibrary;         // result word of the in-library test
};
// One EXTERNAL library whose batch of requests was opened during a command
// (tracked memory: the entry and its name).
struct PvrExtLibEntry {
  PvrExtLibEntry* next;
  void* batch;
  int32_t libType;
  char* libName;
};
// Null after message 132.
PvrDevLibDesc* pvrInitDevLibDescriptor();
// 0, or 21 when no active class has the name.
int pvrGetDevClassAttrs(const char* className, PvrDevLibDesc* descriptor);
// 0 for the device types whose volumes never sit in a library (1, 2, 17).
int pvrDevTypeSupportLibrary(int devType);
// 1 when the class's volumes may be moved by the disaster-recovery commands.
int pvrDevTypeSupportedByRvx(const PvrDevLibDesc* descriptor, int allowServer);
int pvrChkIfVolInLib(tmTxnDesc* transaction, const char* volumeName, PvrDevLibDesc* descriptor,
                     PvrExtLibEntry** batchList);
int pvrIsACSLSLibType(int libType);
int pvrCheckoutLibVol(tmTxnDesc* transaction, const char* command, const char* library, char** volumeName,
                      void* process, int valueA, int valueB, const int32_t move[4], PvrExtLibEntry** batchList,
                      char* message);
int pvrGetLibType(tmTxnDesc* transaction, const char* library, int* exists, int* libType, int* manual);
// Appends the device type's name (after "TWOSIDED " for REMOVABLEFILE) to
// `text`: 0.
int pvrDeviceTypeString(int devType, char* text);
int pvrAddEntryToExtLibList(const char* library, void* batch, int libType, PvrExtLibEntry** head);
int pvrIsExtBatchStartedForThisLib(PvrExtLibEntry* head, const char* library, PvrExtLibEntry** entry);
// Ends every batch of the list and frees its entries.
void pvrEndExtBatchLib(PvrExtLibEntry* head);
// The media-move services of media management these forward to.
int MmsGetLibType(tmTxnDesc* transaction, const char* library, int* exists, int* libType, int* manual);
int MmsChkIfVolInLib(tmTxnDesc* transaction, const char* volumeName, PvrDevLibDesc* descriptor,
                     PvrExtLibEntry** batchList);
// Checks `volumes[0]` (an ACSLS library: the `count` names, with one
// status word each in `statusArray`) out of the library: 0, 140, 240, 176
// after its message, or another failure (library/mms_move_media.cpp).
int MmsCheckoutLibVol(tmTxnDesc* transaction, const char* command, const char* library, char** volumes,
                      void* statusArray, int count, int zero, int checkLabel, int32_t remove, int32_t bulk,
                      int32_t portCheck, PvrExtLibEntry** batchList, char* location);

// ===========================================================================
// Offsite movement of media: the codes, volume lists and command files that
// the media commands share with disaster recovery, whose services fill them
// ===========================================================================

// Codes of the offsite-movement services.
enum OrmCode {
  ORM_OK = 0,
  ORM_NO_LOG = 1,
  ORM_NO_DB = 2,
  ORM_LOCKED = 5,
  ORM_COMMIT_ABORTED = 6,
  ORM_FAILED = 7,
  ORM_NOTHING = 12,
  ORM_NO_MEMORY = 30,
  ORM_HIST_DELETED = 33,
  ORM_VOL_DELETED = 34,
  ORM_VOL_GONE = 35,
  ORM_NO_LIBRARY = 37,
  ORM_POOL_NOT_LISTED = 41,
  ORM_COMMIT_FAILED = 42,
  ORM_NO_CLASS = 44,
  ORM_CANCELLED = 45,
  ORM_CHECKOUT_FAILED = 46,
  ORM_NOT_ALLOWED = 47,
  ORM_FILE_LOCKED = 48,
  ORM_FILE_OPEN_FAILED = 51,
  ORM_WRITE_FAILED = 52,
  ORM_PORT_FULL = 54,
  ORM_NAME_REFUSED = 60,  // the command file may not lie there (after 9583)
  ORM_CONTROL_CHAR = 67,  // a control character in an expanded command
  ORM_DEVTYPE_UNSUPPORTED = 70,
  ORM_LIBCHECK_FAILED = 71,
  ORM_LINE_TOO_LONG = 80,
  ORM_CMD_TOO_LONG = 81,
};

// The volume lists of a media move: the volumes checked out one by one
// (their names) and those of the libraries that check out many at once
// (with pool, location, device class and library). Tracked memory.
struct OrmStgVol {
  OrmStgVol* next;
  char volName[4097];
  char poolName[32];
  char location[256];
  char className[32];
  char libName[32];
  int16_t toState;
  char toLocation[256];
  char curStateName[18];
  char toStateName[18];
};
struct OrmStgVolList {
  OrmStgVol* head;
  OrmStgVol* tail;
  int32_t count;
};
// The command file of a command or process: its name, the open file, the
// transaction that holds the lock on the name from open to close.
constexpr int ORM_CMDFILE_NAME_SIZE = 4354;
struct CommandFileDescriptor {
  char fileName[ORM_CMDFILE_NAME_SIZE];
  int fd;                   // -1 when no file is open
  tmTxnDesc* lockTxn;       // holds lock 73007 on the name
  int32_t writtenToFile;    // a command line went to the file
  int32_t writtenToOutput;  // a command line went to the output
  int32_t maxLineLen;
  int32_t append;
};

// ===========================================================================
// Calls up the floors (library/mms_offsite_calls.cpp)
// ===========================================================================

// Media management stands beneath disaster recovery: the media commands
// (MOVE MEDIA, QUERY MEDIA, the MEDIA table) reach the offsite-movement
// services (the name test, the volume query, the state of a copy-pool
// volume, the volume lists and the command files) through this vector,
// which the start-up fills with the recovery component's own calls when the
// program is loaded. An empty slot answers as a component that is not
// there: the name test *full 0 and 7, the query and the state 7, a list
// append 7, an open of a command file 51, a command write 52; the set-up of
// a command file leaves it with no file open; the frees and the close do
// nothing.
struct VolumeQuery;  // storage/ss.h
struct MmOffsiteCalls {
  int (*ormChkFullNameSpec)(const char* pattern, int* full);
  int (*ormOpenQueryVolume)(tmTxnDesc* transaction, VolumeQuery* query, const char* volPattern,
                            const char* poolPattern);
  int (*ormGetCurCpVolState)(tmTxnDesc* transaction, const VolumeQuery* volume, PvrDevLibDesc* devLib,
                             PvrExtLibEntry** batchList, int* state, PackedDate* date);
  int (*ormAddVolToSingleStgVolList)(OrmStgVolList* list, const char* volName);
  int (*ormAddVolToMultiStgVolList)(OrmStgVolList* list, const VolumeQuery* volume, const char* library);
  void (*ormFreeSingleStgVolList)(OrmStgVolList* list);
  void (*ormFreeMultiStgVolList)(OrmStgVolList* list);
  void (*ormInitCmdInfo)(CommandFileDescriptor* info, int maxLineLen, int append);
  int (*ormOpenCmdFile)(const char* defaultSetting, const char* given, CommandFileDescriptor* info,
                        const char* defaultName, const char* command);
  void (*ormCloseCmdFile)(CommandFileDescriptor* info);
  int (*ormWriteCmd)(const char* templateText, const char* volume, const char* location, CommandFileDescriptor* info,
                     const PvrDevLibDesc* devLib, const char* suffix, OutputStream* output);
};
// Copies the vector (null: every slot empty).
void mmSetOffsiteCalls(const MmOffsiteCalls* calls);
