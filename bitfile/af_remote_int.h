// Inside the remote bitfile operations: the operation's descriptor, shared by
// the bitfile layer's side (bitfile/bf_remote.cpp) and the sequential
// store's process and threads (bitfile/af_remote.cpp).
#pragma once

#include <cstdint>

#include "bitfile/af_int.h"
#include "bitfile/bf_int.h"
#include "bitfile/bf_remote.h"

struct ssRemoteObjDesc;

// One object described to the storage services' transfer; kept until the
// operation ends (a server-free transfer keeps the address).
struct bfRemoteObj {
  bfRemoteObj* next;
  ssRemoteObjDesc* object;
};

struct bfRemOpDesc {
  bfRemOpDesc* next;
  bfRemOpDesc* previous;
  int32_t kind;
  char text[65];
  char moverName[67];
  int32_t moverType;
  int32_t strategy;
  char poolName[BF_POOL_NAME_SIZE];
  int32_t poolId;
  int32_t serverId;
  int32_t ck1;
  int32_t ck2;
  int32_t sfValue;
  char nodeName[BF_REMOTE_NAME_SIZE];
  char fsName[BF_REMOTE_FS_NAME_SIZE];
  char destName[BF_REMOTE_FS_NAME_SIZE];
  char adminName[BF_REMOTE_NAME_SIZE];
  uint64_t estSize;
  // The sequential store's part: the copy descriptors in definition order,
  // their count, the retrieve's total and the server-free context.
  afBitfile* head;
  afBitfile* tail;
  int32_t count;
  uint64_t totalBytes;
  void* sfContext;
  bfRemoteObj* objects;
  void* updateQueue;
  bfTxnDesc* txnDesc;
  OutputStream* report;
  int32_t terminatedOnce;
  int32_t linked;
  bfSession* session;
};

// The descriptor of a session (creation clears it; freeing unlinks it).
bfRemOpDesc* AllocRemOpDesc(bfSession* session);
void BfFreeRemOpDesc(bfSession* session);
// Terminates the caller's side of the operation of `session`: the session
// is ended (and 1 returned) when the other party terminated already.
int BfTerminateRemoteSession(bfSession* session);
// Reports message 1094 (pool name, mover name) to the operation's stream.
void BfReportPoolUnsuitable(const bfRemOpDesc* op);

// The sequential store's side.
int AfInitStoreRemote(bfSession* session, int mountWaitMode, void* sfContext);
int AfDefineStoreRemote(bfSession* session, uint64_t bitfileId, uint64_t estimate, int32_t ck1, int32_t ck2,
                        BfRemoteImage* image);
int AfStoreRemote(bfSession* session, int wait, int32_t* process, int* thread, PackedDate* start);
int AfInitRtrvRemote(bfSession* session, int mountWaitMode, void* sfContext);
int AfDefineRtrvRemote(bfSession* session, uint64_t bitfileId, BfRemoteImage* image);
int AfRtrvRemote(bfSession* session, int wait, int32_t* process, int* thread, PackedDate* start);
// The translation of a storage-service result of call `name`.
int TranslateSsRc(const bfRemOpDesc* op, int rc, const char* name);
// Percent complete of `moved` bytes of `total`.
int32_t AfRemotePercent(uint64_t moved, uint64_t total);
// The end message's number of a result (an unexpected result becomes 87,
// with its message); 0 for none.
int AfRemoteEndMsg(int32_t moverType, int* result);
// The process callbacks and the transfer's progress callback.
int AfRemoteQuery(int32_t process, void* control, char* status);
int AfRemoteCancel(int32_t process, void* control, const char* administrator);
int AfRemoteQueryCounts(int32_t process, void* control, int32_t* files, HiLo64* bytes);
int UpdateRemoteProcess(void* control, uint64_t bytesMoved, int* cancelled);
// The media-event callback of a data-movement process (records the waits).
void AfMoveEvent(void* control, int type, void* record);
