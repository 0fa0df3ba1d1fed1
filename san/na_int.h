// Declarations shared by the files of the SAN paths, data movers and disks:
// the anchor, the in-memory descriptors, the transaction record and the
// helpers of the component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kernel/date.h"
#include "kernel/pk.h"
#include "san/na.h"
#include "san/na_calls.h"

struct ColumnVector;
struct TableHandle;

// How a data mover addresses a path's destination.
struct narScopeIdentifier {
  int32_t scopeClass;  // DRIVE 3, DISK 2, LIBRARY 8, else 9
  int32_t format;      // 1 WWN/LUN/initiator, 2 device identifier, 4 UNC name
  uint32_t targetWwn[2];
  int32_t portId;
  int32_t lun[4];
  uint32_t initiator[2];
  uint8_t codeSet;
  uint8_t association;
  uint8_t identifierLength;
  char identifier[65];
  uint8_t uncLength;
  char unc[65];
};

// An in-memory path.
struct narTargetInfo {
  narTargetInfo* next;
  uint32_t handle;
  narScopeIdentifier* scope;
  int32_t blockLength;
  int32_t inUse;
  NaPathAttr attr;
};

// The operating parameters of a copy engine.
struct sxcEngineCapabilities {
  uint32_t words[11];
};

// An in-memory data mover.
struct narEngineAdr {
  narEngineAdr* next;
  uint32_t handle;
  int32_t port, bus, target;
  int32_t lun[4];
  NaMoverAttr attr;
  sxcEngineCapabilities* capabilities;
};

// An in-memory SAN disk.
struct naDiskDesc {
  naDiskDesc* next;
  uint32_t handle;
  int32_t blockLength;
  NaDiskAttr attr;
};

// The anchor (slot 30).
struct naVars {
  MutexHandle mutex;
  ConditionHandle configReleased;
  int32_t configHeld;
  int32_t discoveryRunning;
  ConditionHandle discoveryDone;
  ConditionHandle discoveryWake;
  int32_t holderThread;
  uint32_t nextHandle;
  int32_t initMode;
  PackedDate configDate;
  narEngineAdr* movers;
  narTargetInfo* paths;
  naDiskDesc* disks;
  void* hbaFunctions[24];
  void* hbaLibrary;
  MutexHandle discoveryMutex;
  int32_t discoveryBusy;
};

// The component's record in one transaction.
struct naTxnDesc {
  tmTxnDesc* txn;
  int32_t action;
  narEngineAdr* mover;
  narTargetInfo* paths;
  naDiskDesc* disk;
  char deletedMover[65];
};

// Deferred actions.
enum NaAction {
  NA_ACT_DEFINE_MOVER = 1,
  NA_ACT_DEFINE_PATH = 2,
  NA_ACT_DEFINE_DISK = 3,
  NA_ACT_DELETE_MOVER = 4,
  NA_ACT_DELETE_PATH = 5,
  NA_ACT_DELETE_DISK = 6,
  NA_ACT_UPDATE_MOVER = 7,
  NA_ACT_UPDATE_PATH = 8,
  NA_ACT_UPDATE_DISK = 9,
};

// Table names and column counts.
constexpr const char* NA_TBL_MOVER = "NA.DataMover";
constexpr const char* NA_TBL_PATH = "NA.Path";
constexpr const char* NA_TBL_DISK = "NA.Disk";
constexpr int NA_MOVER_COLUMNS = 14;
constexpr int NA_PATH_COLUMNS = 16;
constexpr int NA_DISK_COLUMNS = 9;

// The anchor, or null before naInit.
naVars* NaGetVars();
naTxnDesc* NaParticipate(tmTxnDesc* transaction);
int NaSaveAction(tmTxnDesc* transaction, int action, void* data);
int NaLockUniverse(tmTxnDesc* transaction, int mode);
int NaLockDataMover(tmTxnDesc* transaction, const char* name, int mode);
int NaLockDisk(tmTxnDesc* transaction, const char* name, int mode);
int initMoverDesc(tmTxnDesc* transaction, naVars* vars);
int initPathDesc(tmTxnDesc* transaction, naVars* vars);
int initDiskDesc(tmTxnDesc* transaction, naVars* vars);
const PackedDate* naTestConfig(narEngineAdr** movers, narTargetInfo** paths, const PackedDate* sinceDate);
void naReleaseConfig();
int naPrepareTxn(tmTxnDesc* transaction, void* record, int distributed);
int naEndTxn(tmTxnDesc* transaction, void* record, int outcome);

// The caller holds the mutex.
int NaFindPathNoDb(const char* fullSource, const char* fullDest, int sourceType, int destType,
                   narTargetInfo** out);
int FindDataMoverNoDb(const char* name, narEngineAdr** out);
int FindDiskNoDb(const char* nodeName, const char* diskName, naDiskDesc** out);
void naGetDMName(const narEngineAdr* mover, char* name);

// End handlers of the deferred actions.
void NaEndDefinePath(naTxnDesc* record, int aborted);
void NaEndUpdPath(naTxnDesc* record, int aborted);
void NaEndDeletePath(naTxnDesc* record, int aborted);
void NaEndDefineDataMover(naTxnDesc* record, int aborted);
void NaEndDeleteDataMover(naTxnDesc* record, int aborted);
void NaEndUpdDataMover(naTxnDesc* record, int aborted);
void NaEndDefineDisk(naTxnDesc* record, int aborted);
void NaEndDeleteDisk(naTxnDesc* record, int aborted);
void NaEndUpdateDisk(naTxnDesc* record, int aborted);

// Scopes.
int getScopeClass(int destType, int32_t* out);
int NaBuildUNCScope(narTargetInfo* path);
int NaBuildLunInitScope(tmTxnDesc* transaction, narTargetInfo* path);
int NaBuildDevIdScope(tmTxnDesc* transaction, narTargetInfo* path);
int NaGetTargetWwn(tmTxnDesc* transaction, const char* name, const NaPathAttr* attr, uint32_t wwn[2]);
void NaFreePath(narTargetInfo* path);

namespace na {

// A text column copied into a field of `size` bytes: true, or false when
// it is longer than the field (the row is refused). A null column gives an
// empty text.
bool CopyColumn(const ColumnVector& column, char* target, size_t size);
// The row's date column (6 bytes) now.
void NowBytes(unsigned char bytes[6]);
// A transaction of the caller or one of its own: 0, 2.
int UseTxn(tmTxnDesc* caller, tmTxnDesc** use, bool* own);
// UseTxn with the universe's shared lock taken in the transaction: 0, 2,
// or 3 when the lock is refused (an own transaction is then ended).
int UseLockedTxn(tmTxnDesc* caller, tmTxnDesc** use, bool* own);
// Ends an own transaction (message 2183 or 107 on failure): 0 or 2.
int EndOwnTxn(tmTxnDesc* transaction);
// 1 when the text holds a double quote or a control character.
bool UnsafeText(const char* text);
// This server's name.
void ServerName(char* out);
// The text of a data format (0 to 3, message 23639 on) as listed, without
// its line end; "UNKNOWN" for another.
std::string FormatText(int format);
// Opens `table` for a scan of every row: 0, or 2 after message 101 or 105.
int OpenAllRows(tmTxnDesc* transaction, const char* table, TableHandle** handle);

}  // namespace na

// The server-free component's copy engine: whether the device at that SCSI
// address is a data mover (`*engine` nonzero) and its 11 parameters: 0.
int sfQueryEngine(int port, int bus, int target, int lun, int* engine, uint32_t* capabilities);

// The calls up the floors through the vectors of naSetDeviceCalls and
// naSetNodeCalls (san/na_upper_calls.cpp), answering as na.h says for an
// empty slot.
int NaPvrTestLib(tmTxnDesc* transaction, const char* library, int* exists, int* libType);
int NaPvrTestDrive(tmTxnDesc* transaction, const char* library, const char* drive, int* exists);
int NaPvrDoesRemoteSupportLib(tmTxnDesc* transaction, const char* library, int destType);
int NaPvrValidateDevice(tmTxnDesc* transaction, const char* destName, int destType, const char* sourceName,
                        int sourceKind, int moverType, char* device);
int NaPvrUpdateLibrary(admCmdDesc* command, tmTxnDesc* transaction, void* catalogueArgs, const char* library,
                       const char* sourceName, int sourceKind, int moverType, const char* deviceList);
int NaPvrUpdateDrive(admCmdDesc* command, tmTxnDesc* transaction, void* catalogueArgs, const char* library,
                     const char* drive, const char* device);
int NaPvrUpdateRemoteDrive(admCmdDesc* command, tmTxnDesc* transaction, const char* library, const char* drive,
                           const char* sourceName, int moverType, const char* device);
int NaPvrGetDriveSerial(tmTxnDesc* transaction, const char* library, const char* drive, char* out);
int NaPvrGetDriveWWN(tmTxnDesc* transaction, const char* library, const char* drive, char* out);
int NaNodeKind(tmTxnDesc* transaction, const char* nodeName, int32_t* kind);
