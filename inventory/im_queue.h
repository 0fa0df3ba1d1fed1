// Inside the inventory: the update queue of a client transaction and its
// items, shared by the queue calls, the local apply and the send to the
// database server.
#pragma once

#include <cstdint>

#include "inventory/im_backup.h"
#include "kernel/date.h"
#include "contract/sm_desc.h"

struct SessionDescriptor;
struct tmTxnDesc;

namespace im {

constexpr int kOwnerMax = 64;

// Queue actions.
enum QueueAction {
  QA_BACKUP_INSERT = 0,
  QA_BACKUP_REBIND = 1,
  QA_BACKUP_RENAME = 2,
  QA_BACKUP_MERGE = 3,
  QA_BACKUP_MERGE_FORCED = 4,
  QA_BACKUP_OBJECT_DELETE = 5,
  QA_BACKUP_DELETE = 6,
  QA_BACKUP_OWNER = 7,
  QA_BACKUP_OBJINFO = 8,
  QA_BACKUP_ATTRS = 9,
  QA_GROUP_ASSIGN = 10,
  QA_GROUP_REMOVE = 11,
  QA_ARCHIVE_INSERT = 12,
  QA_ARCHIVE_RENAME = 13,
  QA_ARCHIVE_OBJECT_DELETE = 14,
  QA_ARCHIVE_DATE = 15,
  QA_SPACEMG_INSERT = 16,
  QA_SPACEMG_REBIND = 17,
  QA_SPACEMG_DELETE = 18,
  QA_SPACEMG_OBJINFO = 19,
  QA_SPACEMG_ALIAS = 20,
  QA_IMPORT_BACKUP = 21,
  QA_IMPORT_DEACTIVATE = 22,
  QA_IMPORT_ARCHIVE = 23,
  QA_LAST = 23,
};

// A text of an item: where in the item's variable area, and how long.
struct ItemText {
  const char* text;
  int32_t length;
  bool given;
};

struct InvUpdateItem {
  InvUpdateItem* next;
  InvUpdateItem* prev;
  int32_t action;
  InvObjDesc object;  // its names and token point into the variable area
  uint64_t objId;
  uint32_t domain;
  uint64_t size;
  ItemText owner;
  ItemText objInfo;
  ItemText description;
  ItemText attrStr1;
  ItemText attrStr2;
  int32_t mcId;
  bool hasAttr;
  uint32_t attr;
  InvObjDesc second;  // the merge target, or the new names
  int32_t tokenRoom;  // bytes reserved for the token at queue time
  uint8_t groupType;
  uint64_t leaderId;
  int32_t leaderFsId;
  int32_t memberCount;
  const unsigned char* members;  // 8 bytes each, low word first
  uint8_t mergeFlag;
  uint8_t archiveFlag;
  uint16_t hdrSize;
  uint32_t spare;
  // Space-managed files: the external id and the file name.
  ItemText extId;
  ItemText fileName;
  // Imports: the dates carried (a deactivation date with year byte 255
  // for an active version), the session's key and the limit flag.
  PackedDate insDate;
  PackedDate deactDate;
  ImportKey importKey;
  int32_t limits;
  char* varStart;
  char* varFill;
  uint32_t varLeft;
  InvUpdateItem* sortLink;
};

struct InvUpdateQueue {
  char magic[4];  // "INVQ"
  InvUpdateItem* items;
  int32_t applied;
  SessionDescriptor* session;
  tmTxnDesc* transaction;
  PackedDate txnDate;
  int32_t nodeId;
  char ownerName[kOwnerMax + 1];
  uint8_t groupType;
  uint64_t groupId;
};

// Sends the queue's items as InvOpEntry verbs behind the client verbs of
// the session's batch and sends the batch: 0 or the batch's summary, 14,
// 15, 18, 19.
int SendNetworkQueue(InvUpdateQueue* queue, tmTxnDesc* txn);
// Stamps every queued backup insert with the queue's group.
void PrepareGroup(InvUpdateQueue* queue);

}  // namespace im
