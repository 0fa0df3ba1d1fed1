// as_calls: the calls of sequential storage up the storage road, to the
// bitfile layer, the database backup's volume history and storage services.
// Each goes through a vector of this header, which the start-up fills with
// the upper components' own functions when the program is loaded
// (startup/component_links.cpp). See sequential/README.md ("Calls up the
// floors").
#pragma once

#include <cstdint>

#include "kernel/date.h"
#include "kernel/pk.h"

struct tmTxnDesc;
struct ssPoolDesc;
struct ssSession;
struct PvrRemoteSource;
struct OutputStream;
struct asOpticalVolEntry;

// Sequential storage stands beneath the bitfile layer, the database backup
// and the library manager: the bitfile layer's look-ups for the audits and
// repairs (a segment's owner, whether a volume holds bitfiles), its
// preemption rule, its collocation include lists and the reset of a
// volume's backup optimisation, the volume history's entries of storage
// volumes and the library manager's examination of optical volumes in their
// library go through this vector, which the start-up fills with those
// components' own calls when the program is loaded. An empty slot answers as
// a component that is not there: bfTestPreemption 0 (no preemption),
// icRefreshHistoryFiles nothing done, every other slot AS_ROAD_ABSENT, which
// its caller treats as a failure (ScsiFixOpticalInfo: no volume examined).
constexpr int AS_ROAD_ABSENT = -1;
// The bitfile layer's codes that sequential storage passes or compares.
constexpr int32_t AS_BITFILE_STRATEGY_SEQ = 30;
constexpr int AS_BITFILE_LOG_FULL = 85;
// Storage services' answer for a pool they do not know, which sequential
// storage gives back as its own.
constexpr int AS_STORAGE_POOL_NOT_FOUND = 321;
struct AsRoadCalls {
  int (*bfExistsSegment)(tmTxnDesc* transaction, const char* caller, int32_t strategy, int32_t volId, int32_t start,
                         int32_t offset, int* found, uint64_t* bitfileId);
  int (*bfVolumeHoldsBitfiles)(tmTxnDesc* transaction, int32_t volId, int32_t strategy);
  int (*bfTestPreemption)(int request, int holder);
  int (*bfExtendIncludeList)(tmTxnDesc* transaction, int32_t** list, int32_t* count, int32_t** altList,
                             int32_t* altCount, int32_t poolId);
  int (*bfRefreshIncludeList)(tmTxnDesc* transaction, int32_t** list, int32_t* count, int32_t poolId);
  int (*bfResetBackupOptimization)(tmTxnDesc* transaction, int32_t volId, int32_t copyPoolId);
  int (*icAddNewStgVol)(tmTxnDesc* transaction, const char* volName, const char* className, PackedDate date);
  int (*icAddDeletedStgVol)(tmTxnDesc* transaction, const char* volName, const char* className, PackedDate date);
  int (*icAddReusedStgVol)(tmTxnDesc* transaction, const char* volName, const char* className, PackedDate date);
  int (*icIsVolumeUsed)(tmTxnDesc* transaction, const char* volName, int* used);
  int (*icRefreshHistoryFiles)();
  int (*ScsiFixOpticalInfo)(OutputStream* output, const char* className, asOpticalVolEntry* list);
};
// Copies the vector (null: every slot empty).
void asSetRoadCalls(const AsRoadCalls* calls);

// Sequential storage stands beneath storage services too: the pools' and
// volumes' look-ups, locks and rows, the transaction's storage part, the
// segments it records, the streams' used volumes and the wait events and
// media-mount requests of a storage-service session go through this vector,
// which the start-up fills with storage services' own calls when the
// program is loaded. An empty slot answers as storage services that are not
// there: a look-up of a record null, ssSdStreamUsedVol 1 (the volume is
// refused), SsSendMediaMount 267 (not sent), an event nothing done, every
// other slot AS_ROAD_ABSENT, which its caller treats as a failure.
struct asXferDesc;
struct asSdStream;
struct ssLeasedVol;
struct HiLo64;
struct AsStorageCalls {
  ssPoolDesc* (*SsFindPool)(int32_t poolId);
  ssPoolDesc* (*SsFindPoolOfTxn)(asXferDesc* descriptor, int32_t poolId);
  int (*SsLoadPool)(int32_t poolId);
  ssPoolDesc* (*SsSWGetAllocCpDesc)(asXferDesc* descriptor, int32_t poolId);
  ssLeasedVol* (*SsFindLeasedVol)(int32_t volId);
  asXferDesc* (*SsParticipateXfer)(tmTxnDesc* transaction);
  int (*SsTestVol)(tmTxnDesc* transaction, const char* volName, int32_t* volId, int32_t* poolId, int32_t* strategy);
  int (*SsLockVolName)(tmTxnDesc* transaction, const char* volName, int mode);
  int (*SsGetClassName)(tmTxnDesc* transaction, int32_t classId, char* name);
  int (*ssGetVolName)(tmTxnDesc* transaction, int32_t volId, char* buffer);
  int (*ssGetVolId)(tmTxnDesc* transaction, const char* volName, int32_t* volId);
  int (*ssGetVolPoolId)(int32_t volumeId, int32_t* poolId);
  int (*ssGetClassId)(tmTxnDesc* transaction, const char* deviceClass, int32_t* classId, int lockKind);
  int (*ssGetMountLimit)(int32_t classId, int32_t* limit, const PvrRemoteSource* remoteSource);
  int (*ssGetVolListForDevClass)(tmTxnDesc* transaction, const int32_t* classIds, int count, char*** volNames);
  int (*SsAssignVolId)(uint32_t* volumeId);
  int (*SsInsertVolume)(tmTxnDesc* transaction, const char* volName, int32_t volId, int32_t poolId, int32_t strategy,
                        const char* administrator);
  int (*SsRemoveVolume)(tmTxnDesc* transaction, const char* volName, int32_t volId, int32_t poolId);
  int (*ssDeleteVolume)(tmTxnDesc* transaction, const char* volName);
  int (*ssTestPoolId)(tmTxnDesc* transaction, const char* auditName, int32_t poolId, int* found, char* poolName,
                      int32_t* strategy, int32_t* classId);
  int (*SsTestClassId)(tmTxnDesc* transaction, const char* auditName, int32_t classId, int* found, int32_t* strategy);
  int (*SsReCreateVolume)(tmTxnDesc* transaction, const char* auditName, const char* volName, int32_t volId,
                          int32_t poolId, int32_t strategy, const unsigned char* date, const char* administrator);
  int (*SsAddSegment)(asXferDesc* descriptor, int32_t volId, int32_t start, int32_t offset, HiLo64 size);
  int (*SsSWAddSegment)(asXferDesc* descriptor, int destination, int32_t volId, int32_t start, int32_t offset,
                        HiLo64 size);
  int (*SsDoRepairSegmentsThread)(void* control);
  int (*ssSdStreamUsedVol)(const asSdStream* stream, const char* volName);
  int (*SsSendMediaMount)(ssSession* session, int32_t volId, int32_t request1, int32_t request2, int32_t* reply);
  void (*SsSendMpEvent)(ssSession* session, int code, int32_t waitKind, const char* inputName, const char* outputName,
                        int destination);
  void (*SsSendMountEvent)(ssSession* session, int code, const char* volName, int destination);
  void (*SsSendVolEvent)(ssSession* session, int code, const char* volName, int destination);
  void (*SsSWCleanupEnv)(ssSession* session);
};
// Copies the vector (null: every slot empty).
void asSetStorageCalls(const AsStorageCalls* calls);
