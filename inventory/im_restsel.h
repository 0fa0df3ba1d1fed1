// The objects of a no-query restore: the descriptor of an object a sink
// queues for its session, the selection of the objects found on a volume,
// and the session's test before it sends one.
#pragma once

#include <cstdint>

#include "inventory/im_access.h"
#include "kernel/date.h"
#include "kernel/pk.h"

struct ColumnVector;

struct tmTxnDesc;
struct RestoreCtl;
struct AccessRuleCache;

// Kinds of a descriptor.
constexpr int32_t IM_DESC_OBJECT = 0;
constexpr int32_t IM_DESC_END_OF_VOLUME = 1;
// Object types a descriptor gives the members of a delta group (the stored
// types are 9 and the type of the base).
constexpr uint8_t IM_DESC_DELTA_BASE = 10;
constexpr uint8_t IM_DESC_DELTA_MEMBER = 9;
// The data block of an end-of-volume marker.
constexpr uint32_t IM_DESC_MARKER_DATA = 10;

// One queued object or end-of-volume marker. The texts and dates live in
// `data` in this order: high-level name, low-level name, insert date (6),
// deactivation date (6), object information, external id, owner,
// space-management file name; the fields give their places.
struct objectDescriptor {
  objectDescriptor* next;
  uint16_t format;  // always 1
  int32_t kind;     // IM_DESC_OBJECT or IM_DESC_END_OF_VOLUME
  int32_t nodeId;
  int32_t fsId;
  uint8_t objType;  // the row's, or IM_DESC_DELTA_BASE / IM_DESC_DELTA_MEMBER
  uint32_t hlOffset, hlLen;
  uint32_t llOffset, llLen;
  int32_t cgId;
  int32_t mcId;
  HiLo64 objId;
  HiLo64 memberOf;  // the member id when found inside an aggregate, else 0
  int32_t volId;
  int32_t volOffset;
  int32_t seqNum;
  HiLo64 objSize;
  uint16_t hdrLen;
  uint32_t insDateOffset, insDateLen;
  uint32_t deactDateOffset, deactDateLen;  // six 0xFF bytes for an active version
  uint32_t objInfoOffset, objInfoLen;
  uint32_t extIdLen;  // follows the object information
  uint32_t attr;
  uint32_t ownerOffset, ownerLen;
  uint32_t smDataOffset, smDataLen;
  uint8_t grouped;     // 1 for a delta-group base or member
  HiLo64 groupLeader;  // base id of the delta group, else 0
  uint8_t state;       // 1 active, 2 inactive
  unsigned char* data;
  uint32_t dataLen;
};

// Decides whether the object found on a volume (the member `memberId` of
// aggregate `bitfileId`, or the bitfile itself when `memberId` is 0) belongs
// to the restore and, if so, appends its descriptor to the block's send
// queue and adds its size to the batch: 0 queued, 8 not for this restore,
// 14 no memory, or a look-up's failure.
// `ahead`, when given, is the object's backup row read with those of other
// objects (ImGetBackupRows): its row and sizes; its code other than 0 has
// the row read here alone.
struct BackupRowAhead {
  const ColumnVector* col;
  uint64_t objSize;
  int16_t hdrSize;
  int code;
};
int ProcessObject(tmTxnDesc* transaction, RestoreCtl* ctl, uint64_t bitfileId, uint64_t memberId, int32_t volId,
                  int32_t position, int32_t seqNum, const BackupRowAhead* ahead = nullptr);
// Whether the restore's point in time needs the base of a delta group: 0
// needed, 8 not needed, 14, 19.
int IsBaseObjectNeeded(tmTxnDesc* transaction, RestoreCtl* ctl, uint64_t baseId);
// The session's test before it sends a descriptor: 0 allowed, else the
// access rules' answer (13 no rule allows it, 17, 19).
int imTestRetrieve(tmTxnDesc* transaction, const objectDescriptor* descriptor, int32_t nodeId, const char* nodeName,
                   int32_t nodeNameLength, const char* owner, int32_t ownerLength, AccessRuleCache** cache);

// An end-of-volume marker of the row (`volId`, `seqNum`) at `volOffset`, or
// null after message 132.
objectDescriptor* imNewEndOfVolume(int32_t volId, int32_t volOffset, int32_t seqNum);
// Appends a descriptor at the end of the block's send queue.
void imQueueDescriptor(RestoreCtl* block, objectDescriptor* descriptor);
// Frees a descriptor and its data (null does nothing).
void imFreeObjectDescriptor(objectDescriptor* descriptor);
