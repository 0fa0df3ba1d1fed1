// ss_records: the entries of storage services that their stores (sequential
// storage, disk storage) and the bitfile layer call, with the records they
// share: pool descriptors, the anchor, segments and the storage-service
// session, which sequential storage keeps beneath them (sequential/as_store.h).
#pragma once

#include "sequential/as_store.h"
#include "storage/ss.h"

// ===========================================================================
// Entries of storage services that their stores and the bitfile layer call
// (leases, audits by id, look-ups, sessions, allocation, segments, wait
// events)
// ===========================================================================

// Leases and the volume rows the stores keep (storage/ss_volume.cpp).
int ssLeaseVolId(ssSession* session, tmTxnDesc* transaction, int32_t volId, int32_t mode, int32_t tag,
                 int32_t* holderTag);
void ssUnleaseVolId(ssSession* session, int32_t volId);
int SsInsertVolume(tmTxnDesc* transaction, const char* volName, int32_t volId, int32_t poolId, int32_t strategy,
                   const char* administrator);
int SsRemoveVolume(tmTxnDesc* transaction, const char* volName, int32_t volId, int32_t poolId);
// The tests by id and the re-creation of a lost volume for the stores'
// audits (storage/ss_audit.cpp).
int ssTestPoolId(tmTxnDesc* transaction, const char* auditName, int32_t poolId, int* found, char* poolName,
                 int32_t* strategy, int32_t* classId);
int ssTestVolId(tmTxnDesc* transaction, const char* auditName, int32_t volId, int* found, char* volName);
int SsTestClassId(tmTxnDesc* transaction, const char* auditName, int32_t classId, int* found, int32_t* strategy);
int SsReCreateVolume(tmTxnDesc* transaction, const char* auditName, const char* volName, int32_t volId,
                     int32_t poolId, int32_t strategy, const unsigned char* date, const char* administrator);
// The anchor, look-ups, locks and pools opened in a transaction.
ssPoolDesc* SsFindPool(int32_t poolId);
// SsFindPool for a transaction's store, retrieve or deallocation (mutex
// held): the first look-up of a pool in the transaction refreshes it as
// SsFindPool does, later ones return the descriptor so refreshed.
ssPoolDesc* SsFindPoolOfTxn(asXferDesc* descriptor, int32_t poolId);
// In the storage agent, a pool it has no descriptor of (one defined at its
// database server after the agent started) read from the server's SS.Pools
// and put in a free slot (storage/ss_pool.cpp): 0 when the pool is known
// now; 321 when the server has no such pool; 267 after a diagnostic.
// Called without the storage or sequential mutex held.
int SsLoadPool(int32_t poolId);
int SsGetClassName(tmTxnDesc* transaction, int32_t classId, char* name);
int SsTestVol(tmTxnDesc* transaction, const char* volName, int32_t* volId, int32_t* poolId, int32_t* strategy);
ssLeasedVol* SsFindLeasedVol(int32_t volId);
int SsLockVolName(tmTxnDesc* transaction, const char* volName, int mode);
int ssOpenPoolByName(tmTxnDesc* transaction, const char* name, int32_t* poolId, int32_t* strategy);
int ssOpenPoolById(tmTxnDesc* transaction, int32_t poolId, int32_t* strategy);
int ssOpenNextPoolById(tmTxnDesc* transaction, int32_t poolId, int32_t* nextPoolId, int32_t* strategy);
int SsAssignVolId(uint32_t* volumeId);
// The transaction's descriptor (storage services take part in it first):
// null when they cannot.
asXferDesc* SsParticipateXfer(tmTxnDesc* transaction);
// Sessions.
int ssBeginSession(int kind, void* owner, ssSession** session);
void ssEndSession(ssSession* session);
void ssRegisterEventFunc(ssSession* session, SsEventFunc function, int32_t procNum, void* userData);
void ssRegisterMountCountFunc(ssSession* session, void* record);
void ssResetSession(ssSession* session);
void ssSetKeepMP(ssSession* session, int flag);
int ssGetMountedDrive(ssSession* session, char* driveName, char* deviceName);
// Space allocation and open segments.
int ssAlloc(ssSession* session, tmTxnDesc* transaction, int32_t poolId, int purpose, HiLo64 size,
            const int32_t* include, int count);
int ssSWAlloc(ssSession* session, tmTxnDesc* transaction, int32_t poolId, int purpose, HiLo64 size,
              const int32_t* include, int count);
ssPoolDesc* SsSWGetAllocCpDesc(asXferDesc* descriptor, int32_t poolId);
int ssDealloc(tmTxnDesc* transaction, int32_t poolId, const SegmentDesc* segment, HiLo64 logicalSize);
int ssLockSeg(tmTxnDesc* transaction, int32_t volId, int32_t start, int32_t offset);
int SsAddSegment(asXferDesc* descriptor, int32_t volId, int32_t start, int32_t offset, HiLo64 size);
int SsSWAddSegment(asXferDesc* descriptor, int destination, int32_t volId, int32_t start, int32_t offset,
                   HiLo64 size);
int SsDoRepairSegmentsThread(void* control);
int ssRepairVolSegInfo(OutputStream* stream, const char* volName);
// Sent by sequential storage on the auxiliary thread while it opens a
// segment for reading: the calling thread asks the client to mount the
// volume. 0 with *reply; 28 at once when the sink has failed; 267 when the
// request could not be sent.
int SsSendMediaMount(ssSession* session, int32_t volId, int32_t request1, int32_t request2, int32_t* reply);
// Wait events (codes 1 and 2; 3 to 6; 7 to 10 and 20 to 23) for the
// session's registered event function; `destination` 0, or a
// simultaneous-write destination.
void SsSendMpEvent(ssSession* session, int code, int32_t waitKind, const char* inputName, const char* outputName,
                   int destination);
void SsSendMountEvent(ssSession* session, int code, const char* volName, int destination);
void SsSendVolEvent(ssSession* session, int code, const char* volName, int destination);
// Ends the session's simultaneous write: its sink threads, the sinks'
// sequential sessions and its buffers.
void SsSWCleanupEnv(ssSession* session);
