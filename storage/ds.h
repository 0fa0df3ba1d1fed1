// ds: disk storage. Disk volumes of storage pools with their segments and
// free-space bit vectors. Each part keeps its declarations in a section of
// its own. Disk storage runs in the server role only: the storage agent never
// calls DsInit, and there every entry point but the pool hooks, the install
// and the column counts answers 267 with a diagnostic and touches no device.
#pragma once

#include <cstdint>

#include "database/db.h"
#include "kernel/date.h"
#include "kernel/pk.h"

struct tmTxnDesc;
struct OutputStream;
struct ssPoolDesc;
struct ssTxnDesc;
struct ssLeasedVol;
struct SsVolStatus;

// ===========================================================================
// Catalogue tables
// ===========================================================================

// The tables of disk storage with their column counts, for the database's
// column registry: the number of tables (4), with the list in *list.
int dsGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Anchor, pool hooks, attributes, locks, staging buffer
// ===========================================================================

constexpr int DS_LOCK_VOL_ROOT = 37001;
constexpr int DS_LOCK_VOL_ID = 37002;

// Volume access codes.
enum DsVolumeAccess {
  DS_ACCESS_READWRITE = 0,
  DS_ACCESS_READONLY = 1,
  DS_ACCESS_UNAVAILABLE = 2,
  DS_ACCESS_OFFSITE = 3,
  DS_ACCESS_DESTROYED = 4,
};

// Starts disk storage (server role, after the storage services): 0 or -1.
int DsInit();
// Creates the four DS tables (FORMAT and LOADFORMAT): 0 or -1.
int DsInstall(tmTxnDesc* transaction, PackedDate installDate);
typedef void (*DsPoolNotifyFunc)(int32_t poolId);
void dsRegisterPoolNotify(DsPoolNotifyFunc callback);
int DsCreatePool(ssPoolDesc* pool);
void DsRemovePool(ssPoolDesc* pool);
void DsUpdatePool(ssPoolDesc* pool);
int dsGetPoolAttr(int32_t poolId, char* name, int32_t* nextPool, int32_t* highMig, int32_t* lowMig,
                  int32_t* migProcesses, int32_t* cache, int32_t* migDelay, int32_t* migContinue, HiLo64* capacity);
void DsGetPoolStatus(int32_t poolId, double* capacityMB, double* pctUtil);
int dsIsOnline(int32_t volId);
// The vary-on and vary-off threads of disk volumes still running (among
// them those that DsInit starts for the catalogue's volumes).
int dsVaryThreadsRunning();
int DsLockVolRoot(tmTxnDesc* transaction, int mode);
void DsUnlockVolRoot(tmTxnDesc* transaction);
int DsLockVolId(tmTxnDesc* transaction, int32_t volId, int mode);
void DsUnlockVolId(tmTxnDesc* transaction, int32_t volId);
void CheckHalt();
struct admCmdDesc;
// RECREATE BITVECTORS (server role; the agent's command table answers 3604).
int dsRecreateBitVectors(admCmdDesc* command);

// ===========================================================================
// Disk volumes and their label
// ===========================================================================

constexpr uint32_t DS_LABEL_MAGIC = 0x4B564F56;
constexpr int DS_LABEL_VERSION = 1;
constexpr int DS_LABEL_STRINGS = 64;
constexpr int DS_PAGE = 4096;

int DsDefineVol(tmTxnDesc* transaction, int32_t volId, int32_t poolId, const char* name, int32_t access,
                const char* adminName);
void DsEndDefineVol(const char* name, int32_t volId, int32_t poolId, int32_t access, int outcome);
int DsDeleteVol(tmTxnDesc* transaction, const char* name, int32_t volId);
void DsEndDeleteVol(const char* ignored, int32_t volId, int32_t poolId, int outcome);
int DsUpdateVolAccess(tmTxnDesc* transaction, int32_t volId, int32_t access);
void DsEndUpdateVolAccess(int32_t volId, int32_t access, int outcome);
int DsLeaseVol(ssLeasedVol* lease);
void DsUnleaseVol(ssLeasedVol* lease);
int DsVaryOnDisk(tmTxnDesc* transaction, int32_t volId, OutputStream* outStream);
int DsVaryOffDisk(int32_t volId, OutputStream* outStream);
int DsGetVolStatus(tmTxnDesc* transaction, int32_t volId, double* capacityMB, double* pctUtil, int32_t* notOnline,
                   int32_t* access);
int DsIsVolReadAllowed(tmTxnDesc* transaction, int32_t volId);
int DsVolRestart();
// The capacity in 4 KB logical blocks of a device of `blocks` physical
// blocks of `blockSize` bytes, label block included.
int32_t LogicalCapacity(int32_t blocks, int32_t blockSize);

// ===========================================================================
// Space allocation and writing; reading; the transaction participant
// ===========================================================================

int DsReserveSpace(ssTxnDesc* ssTxn, int kind, HiLo64 size, const int32_t* include, int count);
int DsReleaseSpace(ssTxnDesc* ssTxn);
int DsAllocSeg(ssTxnDesc* ssTxn);
int DsWriteSeg(ssTxnDesc* ssTxn, const unsigned char* buffer, int32_t length, int32_t* written);
int DsApplySeg(ssTxnDesc* ssTxn);
int DsDeallocSeg(ssTxnDesc* ssTxn, int32_t volId, int32_t start, int32_t offset, HiLo64 size);

int DsOpenSeg(ssTxnDesc* ssTxn, int32_t volId, int32_t start, int32_t offset, HiLo64 size);
int DsReadSeg(ssTxnDesc* ssTxn, unsigned char* buffer, int32_t length, int32_t* got);
int DsSkipSeg(ssTxnDesc* ssTxn, HiLo64 bytes);
int DsCloseSeg(ssTxnDesc* ssTxn);

int DsPrepareTxn(ssTxnDesc* ssTxn);
int DsEndTxn(ssTxnDesc* ssTxn, int outcome);

// ===========================================================================
// SHOW
// ===========================================================================

void dsShowOnlineVols(OutputStream* out);
void dsShowVolFreeMap(OutputStream* out, int32_t volId);
void DsShowPool(OutputStream* out, ssPoolDesc* pool);

// ===========================================================================
// Audit
// ===========================================================================

struct AuditControl;
// The disk-storage table audit of the database audit (stand-alone mode):
// orphan segment and overflow rows, then the free maps against the audit
// vectors.
int dsAuditDB(const char* processName, AuditControl* control);
// The bitfile audit tells whether it handed every disk segment to
// dsAuditSegment; the next dsAuditDB judges the free maps only then.
void dsAuditSegmentsMarked(int complete);
// Every DS.Volume.Status row against the storage services' catalogue.
int DsAuditVolStat(const char* processName, AuditControl* control);
// One disk volume's row against its storage-service pool and name; in the
// stand-alone mode it also creates the volume's audit vectors.
int DsAuditVolume(tmTxnDesc* transaction, const char* processName, AuditControl* control, int32_t poolId,
                  int32_t volId, const char* volName, int* missing);
// One disk segment of a bitfile (stand-alone mode): marks its blocks in the
// audit vectors and checks them against the free map; *bad when the
// segment is missing or does not hold the bitfile's size.
int dsAuditSegment(tmTxnDesc* transaction, const char* processName, AuditControl* control, const char* volName,
                   int32_t volId, int32_t start, int32_t offset, uint32_t sizeLow, uint32_t sizeHigh, int* bad);
// AUDIT VOLUME of a disk volume that should be empty: 0 when it is, 152
// when it was not (after the repair too, with `fix` on a READONLY volume).
int DsAuditEmptyVol(tmTxnDesc* transaction, int fix, int32_t volId);
