// mm internals shared by the files of media management: the global block
// MMSV (anchor slot 121), the operator request record, and the neighbour
// calls of the start-up, which tests replace. See library/README.md.
#pragma once

#include <cstdint>

#include "kernel/pk.h"
#include "library/mm.h"

// One outstanding operator request (tracked memory: the record, then its text).
struct OpRequest {
  OpRequest* prev;
  OpRequest* next;
  OpRequest* remPrev;
  OpRequest* remNext;
  OpRequest* pollPrev;
  OpRequest* pollNext;
  int32_t type;
  PkTime startTime;
  PkTime remTime;
  PkTime pollTime;
  int32_t wakeUp;               // set with every signal; the waiter clears it
  ConditionHandle wakeCondition;
  void* waiter;
  int32_t replied;
  int32_t cancelled;
  int32_t complete;
  int32_t inProgress;
  int32_t rc;                   // 2 cancelled, 3 cancelled permanently or timed out
  int32_t reqNum;               // 1 to 999
  int32_t mountWait;            // minutes; 10000 no limit
  char* volume;                 // the copy of the text at the end of the record
  int32_t side;
  int32_t devType;              // 998 none
  uint16_t element;
  int32_t mode;
  char labelPrompt[4100];
  MmsLibDesc* library;
  MmsDriveDesc* drive;
};

// Mount wait that means no limit (the request cannot be cancelled).
constexpr int OPREQ_NO_LIMIT = 10000;
// Request number that means every request.
constexpr int OPREQ_ALL = 1000;

struct MmsListHead {
  void* head;
  void* tail;
};

// The media-management global block.
struct MmsGlobals {
  MutexHandle mutex;
  int32_t remInterval;          // seconds between reminders (MSGINTERVAL x 60)
  ConditionHandle remWakeup;
  int32_t pollInterval;         // seconds between polls of one request: 8
  ConditionHandle pollWakeup;
  int32_t nextReqNum;
  OpRequest* opReqHead;
  OpRequest* opReqTail;
  OpRequest* opRemHead;
  OpRequest* opRemTail;
  OpRequest* opPollHead;
  OpRequest* opPollTail;
  MmsLibDesc* libHead;
  MmsLibDesc* libTail;
  MmsListHead activeVolList;
  MmsListHead devconfigInvList;
  int32_t reserved;
  ExtLibInfoTable* extLibInfoTable;
  DevSupInfoTable* devSupInfoTable;
  MutexHandle extMutex;
};

// The block, or null before MmsInitPart1 has set the anchor slot.
inline MmsGlobals* MmsGetGlobals() { return static_cast<MmsGlobals*>(pkGetAnchor(ANCHOR_MEDIA)); }

struct ActivitySummary;

namespace mm {

// The calls of the start-up into neighbours not built yet, and the thread
// start, through one vector that tests may fill with doubles. Each slot
// answers as its Part says; the defaults are the program's functions.
struct MmsNeighbourVector {
  int (*loadLibs)(tmTxnDesc* transaction);
  int (*loadDrives)(tmTxnDesc* transaction);
  int (*loadDriveMaps)(tmTxnDesc* transaction);
  int (*loadSharedLibrary)(tmTxnDesc* transaction);
  int (*initLibs)();
  int (*lockUniverse)(tmTxnDesc* transaction, int mode);
  // The path definition of the drive-mapping conversion: source (a server),
  // destination library and drive, device name and the further attributes.
  int (*definePath)(tmTxnDesc* transaction, const char* deviceName, const char* sourceName,
                    const char* libraryName, const char* driveName, const char* attribute4,
                    const char* attribute10, int32_t attribute7);
  int (*beginThread)(PkThreadEntry entry, void* argument, const char* name);
  // The activity summary row of a finished tape mount.
  void (*logSummary)(ActivitySummary summary);
};
// The vector in force.
const MmsNeighbourVector& Neighbours();
// Installs `vector` (copied; null puts back the defaults); returns the one before.
MmsNeighbourVector SetNeighboursForTest(const MmsNeighbourVector* vector);
// The defaults, for a test that replaces a few slots.
MmsNeighbourVector DefaultNeighbours();

// The operator-request agents' entries (started by OpReqInit).
int RemAgent(void* unused);
int PollAgent(void* unused);

}  // namespace mm

// Stand-ins of the loaders and threads of media management that are not
// built yet (library/notbuilt_mms_neighbours.cpp).
int MmsLoadLibs(tmTxnDesc* transaction);
int MmsLoadDrives(tmTxnDesc* transaction);
int MmsLoadDriveMaps(tmTxnDesc* transaction);
int MmsLoadSharedLibrary(tmTxnDesc* transaction);
int MmsInitLibs();
int MmsLockUniverse(tmTxnDesc* transaction, int mode);
int MmsLibraryPollingThread(void* unused);
int MmsAgeSwapPriorityThread(void* unused);
int MmsDefineConvertedPath(tmTxnDesc* transaction, const char* deviceName, const char* sourceName,
                           const char* libraryName, const char* driveName, const char* attribute4,
                           const char* attribute10, int32_t attribute7);
