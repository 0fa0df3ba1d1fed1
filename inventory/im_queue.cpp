// The update queue of a client transaction: one item per inventory change,
// each with copies of its strings, applied once at commit (sent to the
// database server, or applied here with the file spaces locked in
// ascending order).
#include <cstring>

#include "inventory/im_archive.h"
#include "inventory/im_int.h"
#include "inventory/im_queue.h"
#include "inventory/im_spacemg.h"
#include "inventory/im_xi.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "policy/pm.h"
#include "contract/sm_desc.h"
#include "table/tb.h"

using namespace im;

namespace {

// Turns the untyped handle of the public calls back into a queue. Null passes through, so each
// caller decides what a missing queue means; a non-null handle without the INVQ tag ends in
// pkAbort, since going on would read foreign memory as a queue.
InvUpdateQueue* AsQueue(void* q) {
  auto* queue = static_cast<InvUpdateQueue*>(q);
  if (queue != nullptr && std::memcmp(queue->magic, "INVQ", 4) != 0) pkAbort("INVQ01");
  return queue;
}

// Folds a null pointer, a zero length and a negative length into 0. The size sums and the copy
// helpers share this rule, so the bytes reserved for a string match the bytes later copied: a null
// text with length 12 counts as 0 in both places.
int32_t Len(const char* text, int32_t length) { return text != nullptr && length > 0 ? length : 0; }

// An item with `varBytes` bytes of variable area behind it.
InvUpdateItem* AllocInvUpdateItem(int action, int64_t varBytes) {
  // Header and strings share one block, so a single PK_FREE releases the item. A variable area
  // that is negative or above 64 MiB (67108864 bytes) yields null just as a failed allocation
  // does, and the queue calls report either as IM_NO_MEMORY.
  if (varBytes < 0 || varBytes > 64 * 1024 * 1024) return nullptr;
  size_t total = sizeof(InvUpdateItem) + static_cast<size_t>(varBytes);
  auto* item = static_cast<InvUpdateItem*>(PK_ALLOC(total));
  if (item == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "InvUpdateItem", static_cast<int>(total));
    return nullptr;
  }
  // Zeroing the block gives unset fields a defined value: an item that never sets object.fsId
  // holds 0 there, which GetFsId reads as "look it up".
  std::memset(item, 0, total);
  item->action = action;
  // The variable area begins right behind the header. varFill moves forward as strings go in and
  // varLeft counts down by the same amount, so their sum stays constant.
  item->varStart = reinterpret_cast<char*>(item + 1);
  item->varFill = item->varStart;
  item->varLeft = static_cast<uint32_t>(varBytes);
  return item;
}

// Copies a string into the item's variable area; the area was sized for
// every string, so running out is a program fault.
const char* InsertVarStr(InvUpdateItem* item, const void* text, int32_t length) {
  // A null or empty string takes no room and is stored as a null pointer. The copies get no
  // terminating zero, so their length has to travel with them.
  if (length <= 0 || text == nullptr) return nullptr;
  // The capacity is tested before the copy. A queue call that adds a string must also add its
  // length to the size it passes to AllocInvUpdateItem, or it stops here.
  PK_ASSERT(item->varLeft >= static_cast<uint32_t>(length), "itemP->fillLeft >= strLen");
  char* at = item->varFill;
  std::memcpy(at, text, static_cast<size_t>(length));
  item->varFill += length;
  item->varLeft -= static_cast<uint32_t>(length);
  return at;
}

// Stores a string together with whether the caller passed one at all. An empty but non-null text
// gives given = true, length 0 and a null pointer; a null text gives given = false, so code
// reading the item can tell "set to nothing" from "not supplied".
ItemText CopyText(InvUpdateItem* item, const char* text, int32_t length) {
  ItemText t{};
  t.given = text != nullptr;
  t.length = Len(text, length);
  t.text = InsertVarStr(item, text, t.length);
  return t;
}

// Counts what CopyDesc will insert: high-level name, low-level name and recognition token. Names
// of 4 and 9 bytes with a 20 byte token give 33. The sum is 64 bits wide, so large lengths cannot
// wrap before AllocInvUpdateItem checks the limit.
int64_t DescBytes(const InvObjDesc* o) {
  return o == nullptr ? 0 : static_cast<int64_t>(Len(o->hlName, o->hlLength)) + Len(o->llName, o->llLength) +
                                (o->recToken != nullptr && o->recTokenLength > 0 ? o->recTokenLength : 0);
}

// Copies the whole descriptor first, which leaves the three pointers aimed at the caller's memory,
// then replaces each with a copy inside the item. A pointer field added to InvObjDesc needs the
// same treatment here and a share in DescBytes, or the queued item would depend on the caller's
// buffer until commit.
void CopyDesc(InvUpdateItem* item, const InvObjDesc* from, InvObjDesc* to) {
  *to = *from;
  to->hlLength = Len(from->hlName, from->hlLength);
  to->hlName = InsertVarStr(item, from->hlName, to->hlLength);
  to->llLength = Len(from->llName, from->llLength);
  to->llName = InsertVarStr(item, from->llName, to->llLength);
  int32_t token = from->recToken != nullptr && from->recTokenLength > 0 ? from->recTokenLength : 0;
  to->recTokenLength = token;
  to->recToken = reinterpret_cast<const unsigned char*>(InsertVarStr(item, from->recToken, token));
}

// Appends to a circular doubly linked list. The head's prev is the tail, so no walk is needed, and
// a lone item points to itself both ways. With A and B queued, adding C makes B.next = C, C.next =
// A and A.prev = C. Walks must therefore stop on returning to the head, not on null.
void QueueItem(InvUpdateQueue* q, InvUpdateItem* item) {
  if (q->items == nullptr) {
    item->next = item->prev = item;
    q->items = item;
    return;
  }
  InvUpdateItem* last = q->items->prev;
  item->prev = last;
  item->next = q->items;
  last->next = item;
  q->items->prev = item;
}

// An item naming one object by its descriptor, with room for its names
// and `extra` bytes of further strings.
InvUpdateItem* ObjectItem(int action, const InvObjDesc* o, int64_t extra) {
  // DescBytes accepts a null descriptor but CopyDesc dereferences it, so callers reject null
  // before coming here. The item is not yet linked; the caller queues it after filling in the
  // rest.
  InvUpdateItem* item = AllocInvUpdateItem(action, DescBytes(o) + extra);
  if (item == nullptr) return nullptr;
  CopyDesc(item, o, &item->object);
  // Remembers the token size reserved at allocation. imQueueBackupUpdRecToken may later shorten
  // recTokenLength, and this value still tells how many bytes a further token may use.
  item->tokenRoom = item->object.recTokenLength;
  return item;
}

// The fields of an insert: the object's id, domain, size, class, header
// size and spare word, its owner and object information first among the
// item's strings.
void InsertFields(InvUpdateItem* item, uint64_t objId, uint32_t domain, uint64_t size, const char* owner,
                  int32_t ownerLength, const char* objInfo, int32_t objInfoLength, int32_t mcId, uint16_t hdrSize,
                  uint32_t spare) {
  item->objId = objId;
  item->domain = domain;
  item->size = size;
  // Owner goes in before object information, directly behind the descriptor's names and token. The
  // strings a caller adds after this call follow in the order of its own copies.
  item->owner = CopyText(item, owner, ownerLength);
  item->objInfo = CopyText(item, objInfo, objInfoLength);
  item->mcId = mcId;
  item->hdrSize = hdrSize;
  item->spare = spare;
}

// Queues an item of `action` for object `o` with `extra` bytes, once `fill`
// has set its further fields: 0, IM_INTERNAL without a queue or an object,
// IM_NO_MEMORY.
template <typename Fill>
int QueueObjectItem(void* q, int action, const InvObjDesc* o, int64_t extra, Fill fill) {
  // Carries the sequence shared by the simpler object calls: check, allocate, fill, link. `extra`
  // has to cover the strings `fill` copies, and since linking comes last, a refused call leaves
  // the queue as it was.
  InvUpdateQueue* queue = AsQueue(q);
  if (queue == nullptr || o == nullptr) return IM_INTERNAL;
  InvUpdateItem* item = ObjectItem(action, o, extra);
  if (item == nullptr) return IM_NO_MEMORY;
  fill(item);
  QueueItem(queue, item);
  return 0;
}

// Shared by the assign and remove calls. It looks up the leader's file space now, while the item
// is being built, because the lock step at commit needs it; the membership change itself waits for
// ApplyItem.
int GroupItem(void* q, int action, int32_t nodeId, const char* owner, int32_t ownerLength, uint8_t groupType,
              uint64_t leaderId, int32_t memberCount, const uint64_t* members) {
  InvUpdateQueue* queue = AsQueue(q);
  // A zero member count is accepted even with a null list; a positive count needs a list to copy
  // from.
  if (queue == nullptr || memberCount < 0 || (memberCount > 0 && members == nullptr)) return IM_INTERNAL;
  // The leader must exist: a read of its own, always aborted.
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != 0) {
    if (action == QA_GROUP_REMOVE) OUT_DIAG("Error beginning IM backupgroup remove transaction.\n");
    return IM_INTERNAL;
  }
  BackupRow leader;
  int rc = LoadBackupRow(txn, leaderId, &leader);
  int32_t leaderFs = tbIntColumn(leader.col[1], 0);
  // The lookup transaction ends before the result is examined, so both the found and the not-found
  // path leave it closed. It is separate from the queue's own transaction, which is not touched
  // here.
  tmAbort(txn);
  if (rc != 0) {
    if (action == QA_GROUP_ASSIGN)
      TRACE(TR_GROUP,
            "Group %d.%d does not exist for the ASSIGN operation or cannot be found in the backup tables/\n",
            static_cast<int>(leaderId >> 32), static_cast<int>(leaderId));
    return IM_NOT_FOUND;
  }
  int32_t own = Len(owner, ownerLength);
  // Eight bytes per member behind the owner: an owner of 5 bytes and 3 members need 5 + 24 = 29.
  // The count is widened before multiplying, so a huge count meets the 64 MiB limit instead of
  // wrapping.
  InvUpdateItem* item = AllocInvUpdateItem(action, own + static_cast<int64_t>(memberCount) * 8);
  if (item == nullptr) return IM_NO_MEMORY;
  item->object.nodeId = nodeId;
  item->object.fsId = leaderFs;
  // LockFilespaces takes the file space for group actions from this field, and the object to lock
  // from leaderId.
  item->leaderFsId = leaderFs;
  item->owner = CopyText(item, owner, own);
  item->groupType = groupType;
  item->leaderId = leaderId;
  item->objId = leaderId;
  item->memberCount = memberCount;
  // The list starts wherever the owner ended, for example at offset 5, so it may not be aligned
  // for 64-bit access. Ids are therefore written as bytes, and ApplyItem copies them into an
  // aligned array before use. The start has to be noted before the loop, since each insertion
  // moves varFill.
  unsigned char* list = reinterpret_cast<unsigned char*>(item->varFill);
  for (int32_t i = 0; i < memberCount; ++i) {
    unsigned char bytes[8];
    std::memcpy(bytes, &members[i], 8);
    InsertVarStr(item, bytes, 8);
  }
  item->members = list;
  QueueItem(queue, item);
  return 0;
}

}  // namespace

// ===========================================================================
// The queue and its items
// ===========================================================================

void* imCreateUpdateQueue(int32_t nodeId, const char* ownerName, tmTxnDesc* transaction, const PackedDate* date,
                          SessionDescriptor* session) {
  // Builds an empty queue; the first queued change sets `items`. The session pointer stored here
  // later decides whether imUpdateInventory sends the queue or applies it locally, so null means
  // local. Transaction, node and owner may still be replaced at commit.
  auto* q = static_cast<InvUpdateQueue*>(PK_ALLOC(sizeof(InvUpdateQueue)));
  if (q == nullptr) return nullptr;
  std::memset(q, 0, sizeof *q);
  std::memcpy(q->magic, "INVQ", 4);
  q->nodeId = nodeId;
  if (ownerName != nullptr) {
    // The copy stops at kOwnerMax bytes. The apply step measures this field with strlen, so it
    // relies on the zero bytes that the memset left behind the name.
    size_t n = strnlen(ownerName, kOwnerMax);
    std::memcpy(q->ownerName, ownerName, n);
  }
  q->transaction = transaction;
  // Without a date, txnDate stays zeroed. It is one date for the whole queue: inserts, rebinds and
  // deactivations applied from it share the same value.
  if (date != nullptr) q->txnDate = *date;
  q->session = session;
  return q;
}

// A missing queue counts as empty, which agrees with imUpdateInventory returning 0 for a null
// queue.
int imIsUpdateQueueEmpty(void* q) {
  InvUpdateQueue* queue = AsQueue(q);
  return queue == nullptr || queue->items == nullptr ? 1 : 0;
}

// Frees the items without applying them and sets the caller's pointer to null, so a second call
// through the same variable does nothing. Pointers to item strings or member lists are invalid
// afterwards, as they lie inside the freed blocks.
void imDestroyUpdateQueue(void** q) {
  if (q == nullptr || *q == nullptr) return;
  InvUpdateQueue* queue = AsQueue(*q);
  if (queue->session != nullptr) smDestroySessQueue(queue->session);
  InvUpdateItem* item = queue->items;
  if (item != nullptr) {
    // Cutting the ring at its tail turns it into a null-terminated list. Otherwise the loop would
    // come round to the first item after it had been freed.
    item->prev->next = nullptr;
    while (item != nullptr) {
      // The link is read before the item is released, because it lies in the memory being freed.
      InvUpdateItem* next = item->next;
      PK_FREE(item);
      item = next;
    }
  }
  // The tag is wiped before the block is given back, so the released memory does not still look
  // like a queue.
  std::memset(queue->magic, 0, sizeof queue->magic);
  PK_FREE(queue);
  *q = nullptr;
}

int imQueueBackupInsert(void* q, const InvObjDesc* o, uint64_t objId, uint32_t domain, uint64_t size,
                        const char* owner, int32_t ownerLength, const char* objInfo, int32_t objInfoLength,
                        int32_t mcId, uint16_t hdrSize, uint32_t spare, const uint32_t* attr, const char* attrStr1,
                        int32_t attrStr1Length, const char* attrStr2, int32_t attrStr2Length) {
  // Has to equal what the lambda copies. The attribute word counts 4 bytes although it is also
  // kept in item->attr, because its bytes are placed among the strings too, between the object
  // information and the first attribute string.
  int64_t extra = static_cast<int64_t>(Len(owner, ownerLength)) + Len(objInfo, objInfoLength) +
                  Len(attrStr1, attrStr1Length) + Len(attrStr2, attrStr2Length) + (attr != nullptr ? 4 : 0);
  return QueueObjectItem(q, QA_BACKUP_INSERT, o, extra, [&](InvUpdateItem* item) {
    InsertFields(item, objId, domain, size, owner, ownerLength, objInfo, objInfoLength, mcId, hdrSize, spare);
    if (attr != nullptr) {
      item->hasAttr = true;
      item->attr = *attr;
      InsertVarStr(item, attr, 4);
    }
    item->attrStr1 = CopyText(item, attrStr1, attrStr1Length);
    item->attrStr2 = CopyText(item, attrStr2, attrStr2Length);
  });
}

int imQueueArchiveInsert(void* q, const InvObjDesc* o, uint64_t objId, uint32_t domain, uint64_t size,
                         const char* owner, int32_t ownerLength, const char* objInfo, int32_t objInfoLength,
                         const char* description, int32_t descriptionLength, int32_t mcId, uint16_t hdrSize,
                         uint32_t spare, uint8_t archiveFlag) {
  // Covers the three texts copied by the lambda; the names and token of `o` are added by
  // ObjectItem.
  int64_t extra = static_cast<int64_t>(Len(owner, ownerLength)) + Len(objInfo, objInfoLength) +
                  Len(description, descriptionLength);
  return QueueObjectItem(q, QA_ARCHIVE_INSERT, o, extra, [&](InvUpdateItem* item) {
    InsertFields(item, objId, domain, size, owner, ownerLength, objInfo, objInfoLength, mcId, hdrSize, spare);
    item->description = CopyText(item, description, descriptionLength);
    item->archiveFlag = archiveFlag;
  });
}

int imQueueArchiveRename(void* q, uint64_t objId, const InvObjDesc* newNames) {
  InvUpdateQueue* queue = AsQueue(q);
  if (queue == nullptr || newNames == nullptr) return IM_INTERNAL;
  InvUpdateItem* item = ObjectItem(QA_ARCHIVE_RENAME, newNames, 0);
  if (item == nullptr) return IM_NO_MEMORY;
  // Both descriptors now point to the same strings in the item's one block, so nothing has to be
  // released twice. `object` serves the file space lookup and locking, while `second` is what the
  // apply step passes on as the new names.
  item->second = item->object;
  item->objId = objId;
  QueueItem(queue, item);
  return 0;
}

namespace {

// For changes that know an object only by its id. The descriptor stays zeroed, so at commit
// GetFsId finds fsId 0 and looks the file space up from objId.
int ArchiveIdItem(void* q, int action, uint64_t objId) {
  InvUpdateQueue* queue = AsQueue(q);
  if (queue == nullptr) return IM_INTERNAL;
  InvUpdateItem* item = AllocInvUpdateItem(action, 0);
  if (item == nullptr) return IM_NO_MEMORY;
  item->objId = objId;
  QueueItem(queue, item);
  return 0;
}

}  // namespace

int imQueueArchiveObjectDelete(void* q, uint64_t objId) { return ArchiveIdItem(q, QA_ARCHIVE_OBJECT_DELETE, objId); }
int imQueueArchiveUpdInsDate(void* q, uint64_t objId) { return ArchiveIdItem(q, QA_ARCHIVE_DATE, objId); }

int imQueueBackupRebind(void* q, const InvObjDesc* o, uint32_t domain, int32_t mcId) {
  return QueueObjectItem(q, QA_BACKUP_REBIND, o, 0, [&](InvUpdateItem* item) {
    item->domain = domain;
    item->mcId = mcId;
  });
}

int imQueueBackupRename(void* q, const InvObjDesc* o, uint32_t domain, const char* newHl, int32_t newHlLength,
                        const char* newLl, int32_t newLlLength) {
  InvUpdateQueue* queue = AsQueue(q);
  if (queue == nullptr || o == nullptr) return IM_INTERNAL;
  // Starts from the old descriptor so that node, file space and type carry over, then swaps in the
  // new names. The token is dropped from the copy; otherwise DescBytes would reserve room for it a
  // second time.
  InvObjDesc target = *o;
  target.hlName = newHl;
  target.hlLength = newHlLength;
  target.llName = newLl;
  target.llLength = newLlLength;
  target.recToken = nullptr;
  target.recTokenLength = 0;
  // Room for two sets of names: old names of 4 and 6 bytes, no token, and new names of 4 and 7
  // bytes give 10 + 11 = 21.
  InvUpdateItem* item = ObjectItem(QA_BACKUP_RENAME, o, DescBytes(&target));
  if (item == nullptr) return IM_NO_MEMORY;
  CopyDesc(item, &target, &item->second);
  item->domain = domain;
  QueueItem(queue, item);
  return 0;
}

// The source is stored in `object` and the target in `second`, each with its own strings in the
// item. The values 1 and "anything else" of mergeFlag select the action code, so a flag of 2
// queues an ordinary merge.
int imQueueBackupMerge(void* q, const InvObjDesc* source, const InvObjDesc* target, uint32_t domain, int mergeFlag) {
  InvUpdateQueue* queue = AsQueue(q);
  if (queue == nullptr || source == nullptr || target == nullptr) return IM_INTERNAL;
  InvUpdateItem* item =
      ObjectItem(mergeFlag == 1 ? QA_BACKUP_MERGE_FORCED : QA_BACKUP_MERGE, source, DescBytes(target));
  if (item == nullptr) return IM_NO_MEMORY;
  CopyDesc(item, target, &item->second);
  item->domain = domain;
  item->mergeFlag = mergeFlag == 1 ? 1 : 0;
  QueueItem(queue, item);
  return 0;
}

// The object is named by id alone, so the zeroed descriptor makes the commit look up its file
// space, as with the archive id changes.
int imQueueBackupObjectDelete(void* q, uint64_t objId, uint32_t domain) {
  InvUpdateQueue* queue = AsQueue(q);
  if (queue == nullptr) return IM_INTERNAL;
  InvUpdateItem* item = AllocInvUpdateItem(QA_BACKUP_OBJECT_DELETE, 0);
  if (item == nullptr) return IM_NO_MEMORY;
  item->objId = objId;
  item->domain = domain;
  QueueItem(queue, item);
  return 0;
}

int imQueueBackupDelete(void* q, const InvObjDesc* o, uint32_t domain) {
  return QueueObjectItem(q, QA_BACKUP_DELETE, o, 0, [&](InvUpdateItem* item) { item->domain = domain; });
}

int imQueueBackupUpdOwner(void* q, const InvObjDesc* o, const char* owner, int32_t ownerLength) {
  // The reserved size and the copy both pass through Len, so a null or empty owner queues an item
  // with no owner bytes.
  return QueueObjectItem(q, QA_BACKUP_OWNER, o, Len(owner, ownerLength),
                         [&](InvUpdateItem* item) { item->owner = CopyText(item, owner, ownerLength); });
}

int imQueueBackupUpdObjInfo(void* q, const InvObjDesc* o, const char* objInfo, int32_t objInfoLength) {
  return QueueObjectItem(q, QA_BACKUP_OBJINFO, o, Len(objInfo, objInfoLength),
                         [&](InvUpdateItem* item) { item->objInfo = CopyText(item, objInfo, objInfoLength); });
}

int imQueueBackupUpdAttr(void* q, const InvObjDesc* o, const uint32_t* attr, const char* owner, int32_t ownerLength,
                         const char* objInfo, int32_t objInfoLength, const char* attrStr1, int32_t attrStr1Length,
                         const char* attrStr2, int32_t attrStr2Length) {
  InvUpdateQueue* queue = AsQueue(q);
  if (queue == nullptr || o == nullptr) return IM_INTERNAL;
  // The same sum as for a backup insert, but the attribute bytes are written first here, ahead of
  // the owner. The order of the copies fixes the layout of the variable area; the total does not
  // depend on it.
  int64_t extra = static_cast<int64_t>(Len(owner, ownerLength)) + Len(objInfo, objInfoLength) +
                  Len(attrStr1, attrStr1Length) + Len(attrStr2, attrStr2Length) + (attr != nullptr ? 4 : 0);
  InvUpdateItem* item = ObjectItem(QA_BACKUP_ATTRS, o, extra);
  if (item == nullptr) return IM_NO_MEMORY;
  if (attr != nullptr) {
    item->hasAttr = true;
    item->attr = *attr;
    InsertVarStr(item, attr, 4);
  }
  item->owner = CopyText(item, owner, ownerLength);
  item->objInfo = CopyText(item, objInfo, objInfoLength);
  item->attrStr1 = CopyText(item, attrStr1, attrStr1Length);
  item->attrStr2 = CopyText(item, attrStr2, attrStr2Length);
  QueueItem(queue, item);
  return 0;
}

int imQueueBackupGroupAssign(void* q, int32_t nodeId, const char* owner, int32_t ownerLength, uint8_t groupType,
                             uint64_t leaderId, int32_t memberCount, const uint64_t* members) {
  return GroupItem(q, QA_GROUP_ASSIGN, nodeId, owner, ownerLength, groupType, leaderId, memberCount, members);
}

int imQueueBackupGroupRemove(void* q, int32_t nodeId, const char* owner, int32_t ownerLength, uint8_t groupType,
                             uint64_t leaderId, int32_t memberCount, const uint64_t* members) {
  return GroupItem(q, QA_GROUP_REMOVE, nodeId, owner, ownerLength, groupType, leaderId, memberCount, members);
}

// Changes inserts that are already queued, so it must run before the queue is applied. It returns
// IM_NOT_FOUND when the queue is missing or empty or holds no backup insert of this id. Objects of
// a type other than 11 get their token length set to 0.
int imQueueBackupUpdRecToken(void* q, uint64_t objId, const unsigned char* token, int32_t tokenLength) {
  InvUpdateQueue* queue = AsQueue(q);
  if (queue == nullptr || queue->items == nullptr) return IM_NOT_FOUND;
  int32_t length = token != nullptr && tokenLength > 0 ? tokenLength : 0;
  // Every insert of the id is checked before any is changed, so a token
  // that does not fit changes nothing.
  bool found = false;
  InvUpdateItem* item = queue->items;
  do {
    if (item->action == QA_BACKUP_INSERT && item->objId == objId) {
      found = true;
      // Compares with the room reserved at queue time, not with the present token length. After 32
      // bytes were reserved and a 10 byte token stored, a 32 byte token still fits, while one of
      // 33 is refused.
      if (item->object.objType == 11 && length > item->tokenRoom) {
        OUT_DIAG("Recognition token of %d bytes for object %u.%u exceeds the %d bytes reserved.~", length,
                 static_cast<unsigned>(objId >> 32), static_cast<unsigned>(objId), item->tokenRoom);
        return IM_INTERNAL;
      }
    }
    item = item->next;
  } while (item != queue->items);
  if (!found) return IM_NOT_FOUND;
  // The first loop ended back at the head, so this one covers the same ring without resetting
  // `item`.
  do {
    if (item->action == QA_BACKUP_INSERT && item->objId == objId) {
      if (item->object.objType == 11 && length > 0) {
        // The token's room lies at the end of the item's names.
        auto* room = const_cast<unsigned char*>(item->object.recToken);
        // Overwrites the token inside the item's own block, which is why casting away const is
        // allowed. A positive length that passed the check above implies a reserved area, so the
        // pointer is not null here.
        std::memcpy(room, token, static_cast<size_t>(length));
        item->object.recTokenLength = length;
      } else {
        item->object.recTokenLength = 0;
      }
    }
    item = item->next;
  } while (item != queue->items);
  return 0;
}

// ===========================================================================
// Space-managed files (actions 16 to 20): the node, the file space and the
// external id name the file; the local apply alone carries them out
// ===========================================================================

namespace {

// Allocates a space-managed item with the external id as its first string and leaves `extra` bytes
// for the caller. The result is not yet queued. Null stands for a bad argument as well as for lack
// of memory; SpaceMgRefused tells them apart.
InvUpdateItem* SpaceMgItem(void* q, int action, int32_t nodeId, int32_t fsId, const char* extId,
                           int32_t extIdLength, int64_t extra) {
  InvUpdateQueue* queue = AsQueue(q);
  if (queue == nullptr || extId == nullptr || extIdLength <= 0) return nullptr;
  InvUpdateItem* item = AllocInvUpdateItem(action, static_cast<int64_t>(extIdLength) + extra);
  if (item == nullptr) return nullptr;
  item->object.nodeId = nodeId;
  item->object.fsId = fsId;
  item->extId = CopyText(item, extId, extIdLength);
  return item;
}

// The code of a space-managed queue call whose item could not be had.
int SpaceMgRefused(void* q, const char* extId, int32_t extIdLength) {
  // Repeats the argument checks of SpaceMgItem in the same order to find out why it returned null.
  // If the queue and the id are acceptable, the allocation must have failed. A new check in
  // SpaceMgItem needs a counterpart here, or it would be reported as IM_NO_MEMORY.
  if (AsQueue(q) == nullptr) return IM_INTERNAL;
  if (extId == nullptr || extIdLength <= 0) {
    OUT_DIAG("A space-managed change without an external object id cannot be queued.~");
    return IM_INTERNAL;
  }
  return IM_NO_MEMORY;
}

}  // namespace

int imQueueSpaceMgInsert(void* q, int32_t nodeId, int32_t fsId, const char* extId, int32_t extIdLength,
                         uint64_t objId, uint32_t domain, uint64_t size, const char* objInfo, int32_t objInfoLength,
                         const char* fileName, int32_t fileNameLength, int32_t mcId, uint16_t hdrSize,
                         uint32_t spare) {
  InvUpdateItem* item = SpaceMgItem(q, QA_SPACEMG_INSERT, nodeId, fsId, extId, extIdLength,
                                    static_cast<int64_t>(Len(objInfo, objInfoLength)) + Len(fileName, fileNameLength));
  if (item == nullptr) return SpaceMgRefused(q, extId, extIdLength);
  item->objId = objId;
  item->domain = domain;
  item->size = size;
  item->objInfo = CopyText(item, objInfo, objInfoLength);
  item->fileName = CopyText(item, fileName, fileNameLength);
  item->mcId = mcId;
  item->hdrSize = hdrSize;
  item->spare = spare;
  // A non-null item proves that SpaceMgItem saw a valid queue, so the result of AsQueue needs no
  // further test.
  QueueItem(AsQueue(q), item);
  return 0;
}

int imQueueSpaceMgRebind(void* q, int32_t nodeId, int32_t fsId, const char* extId, int32_t extIdLength,
                         uint32_t domain, int32_t mcId) {
  InvUpdateItem* item = SpaceMgItem(q, QA_SPACEMG_REBIND, nodeId, fsId, extId, extIdLength, 0);
  if (item == nullptr) return SpaceMgRefused(q, extId, extIdLength);
  item->domain = domain;
  item->mcId = mcId;
  QueueItem(AsQueue(q), item);
  return 0;
}

int imQueueSpaceMgDelete(void* q, int32_t nodeId, int32_t fsId, const char* extId, int32_t extIdLength,
                         uint32_t domain) {
  InvUpdateItem* item = SpaceMgItem(q, QA_SPACEMG_DELETE, nodeId, fsId, extId, extIdLength, 0);
  if (item == nullptr) return SpaceMgRefused(q, extId, extIdLength);
  item->domain = domain;
  QueueItem(AsQueue(q), item);
  return 0;
}

namespace {

// A change that carries one text of the file (object information or name).
int SpaceMgTextItem(void* q, int action, int32_t nodeId, int32_t fsId, const char* extId, int32_t extIdLength,
                    const char* text, int32_t textLength, ItemText InvUpdateItem::*field) {
  // The member pointer selects which ItemText receives the copy, so object information and alias
  // changes share this path. The action code must agree with the field, as ApplySpaceMg picks the
  // field to read from the action.
  InvUpdateItem* item = SpaceMgItem(q, action, nodeId, fsId, extId, extIdLength, Len(text, textLength));
  if (item == nullptr) return SpaceMgRefused(q, extId, extIdLength);
  item->*field = CopyText(item, text, textLength);
  QueueItem(AsQueue(q), item);
  return 0;
}

}  // namespace

int imQueueSpaceMgUpdObjInfo(void* q, int32_t nodeId, int32_t fsId, const char* extId, int32_t extIdLength,
                             const char* objInfo, int32_t objInfoLength) {
  return SpaceMgTextItem(q, QA_SPACEMG_OBJINFO, nodeId, fsId, extId, extIdLength, objInfo, objInfoLength,
                         &InvUpdateItem::objInfo);
}

int imQueueSpaceMgUpdAlias(void* q, int32_t nodeId, int32_t fsId, const char* extId, int32_t extIdLength,
                           const char* fileName, int32_t fileNameLength) {
  return SpaceMgTextItem(q, QA_SPACEMG_ALIAS, nodeId, fsId, extId, extIdLength, fileName, fileNameLength,
                         &InvUpdateItem::fileName);
}

// ===========================================================================
// Imports (actions 21 to 23): the objects another server exported, in the
// import session's queue
// ===========================================================================

namespace {

// The descriptor of an imported object; a peer-group leader names itself
// by its flag (its own id becomes its group id once it is stored).
bool ImportDesc(const ImImportObject* from, InvObjDesc* o) {
  // These checks protect later steps: the callers dereference insertDate without testing it again.
  if (from == nullptr || from->insertDate == nullptr || from->hlLength < 0 || from->llLength < 0) {
    OUT_DIAG("An imported object without its names or insert date cannot be queued.~");
    return false;
  }
  // The key goes into a fixed array within the item, so its length is limited here rather than
  // counted in the variable area. A length equal to kImportKeyMax is accepted.
  if (from->importKeyLength < 0 || from->importKeyLength > kImportKeyMax) {
    OUT_DIAG("Import key of %d bytes refused (at most %d).~", from->importKeyLength, kImportKeyMax);
    return false;
  }
  *o = InvObjDesc{};
  o->nodeId = from->nodeId;
  o->fsId = from->fsId;
  o->objType = from->objType;
  // The names are still the caller's memory at this point. ObjectItem makes the item's own copies,
  // so this descriptor must not outlive the queue call.
  o->hlName = from->hlName;
  o->hlLength = from->hlLength;
  o->llName = from->llName;
  o->llLength = from->llLength;
  o->cgId = from->cgId;
  o->groupType = from->groupType;
  o->groupId = from->groupId;
  // Example: with group type 2, an object whose id equals its group id becomes leader and gets
  // groupId 0; another member of that group keeps the group id and is not marked as leader.
  o->groupLeader = from->groupType == 2 && from->groupId == from->objId;
  if (o->groupLeader) o->groupId = 0;
  o->exportGroupId = from->exportGroupId;
  o->awaitLeader = from->awaitLeader;
  o->resolveMembers = from->resolveMembers;
  return true;
}

// Joins two 32-bit halves, high half first. The cast before the shift matters, since shifting a
// 32-bit value by 32 is undefined. Halves 1 and 5 give 4294967296 + 5 = 4294967301.
uint64_t ImportSize(const ImImportObject* from) {
  return (static_cast<uint64_t>(from->values[0]) << 32) | from->values[1];
}

// Builds the item for both backup import actions; they differ in the action code, which
// ApplyImport turns into the last argument of imImportBackup. Texts 0 and 1 are read as owner and
// object information.
int ImportBackupItem(void* q, int action, const ImImportObject* from) {
  InvUpdateQueue* queue = AsQueue(q);
  InvObjDesc o;
  if (queue == nullptr || !ImportDesc(from, &o)) return IM_INTERNAL;
  int64_t extra = static_cast<int64_t>(Len(from->texts[0], from->textLengths[0])) +
                  Len(from->texts[1], from->textLengths[1]);
  InvUpdateItem* item = ObjectItem(action, &o, extra);
  if (item == nullptr) return IM_NO_MEMORY;
  item->objId = from->objId;
  item->size = ImportSize(from);
  item->owner = CopyText(item, from->texts[0], from->textLengths[0]);
  item->objInfo = CopyText(item, from->texts[1], from->textLengths[1]);
  item->mcId = from->mcId;
  item->insDate = *from->insertDate;
  // An object without a deactivation date gets DATE_LATEST, so the field holds a defined date
  // either way.
  item->deactDate = from->deactivateDate != nullptr ? *from->deactivateDate : DATE_LATEST;
  item->hdrSize = from->hdrSize;
  // With a null or empty key the length remains 0 from the zeroed allocation.
  if (from->importKey != nullptr && from->importKeyLength > 0) {
    std::memcpy(item->importKey.text, from->importKey, static_cast<size_t>(from->importKeyLength));
    item->importKey.length = from->importKeyLength;
  }
  // The sense is inverted: noLimits set gives 0, not set gives 1.
  item->limits = from->noLimits ? 0 : 1;
  QueueItem(queue, item);
  return 0;
}

}  // namespace

int imQueueImportBackup(void* q, const ImImportObject* object) {
  return ImportBackupItem(q, QA_IMPORT_BACKUP, object);
}

int imQueueImportBackDeactivate(void* q, const ImImportObject* object) {
  return ImportBackupItem(q, QA_IMPORT_DEACTIVATE, object);
}

int imQueueImportArchive(void* q, const ImImportObject* from) {
  InvUpdateQueue* queue = AsQueue(q);
  InvObjDesc o;
  if (queue == nullptr || !ImportDesc(from, &o)) return IM_INTERNAL;
  // An archive copy keeps no group.
  o.groupType = 0;
  // Cleared after ImportDesc, which may have filled the group fields or marked the object as
  // leader.
  o.groupId = 0;
  o.groupLeader = 0;
  int64_t extra = static_cast<int64_t>(Len(from->texts[0], from->textLengths[0])) +
                  Len(from->texts[1], from->textLengths[1]) + Len(from->texts[2], from->textLengths[2]);
  InvUpdateItem* item = ObjectItem(QA_IMPORT_ARCHIVE, &o, extra);
  if (item == nullptr) return IM_NO_MEMORY;
  item->objId = from->objId;
  item->size = ImportSize(from);
  item->owner = CopyText(item, from->texts[0], from->textLengths[0]);
  // The meaning of the texts shifts for archives: text 1 is the description and text 2 the object
  // information, whereas a backup import has its object information in text 1.
  item->description = CopyText(item, from->texts[1], from->textLengths[1]);
  item->objInfo = CopyText(item, from->texts[2], from->textLengths[2]);
  item->mcId = from->mcId;
  item->insDate = *from->insertDate;
  item->archiveFlag = from->flagByte;
  QueueItem(queue, item);
  return 0;
}

namespace im {

// Stamps the queue's group onto its backup inserts and leaves other actions alone. It relies on
// groupType and groupId, which imUpdateInventory takes from the session, and does nothing for a
// missing or empty queue.
void PrepareGroup(InvUpdateQueue* queue) {
  if (queue == nullptr || queue->items == nullptr) return;
  InvUpdateItem* item = queue->items;
  do {
    if (item->action == QA_BACKUP_INSERT) {
      item->object.groupType = queue->groupType;
      // The leader does not refer to itself. With queue group id 7, the insert of object 7 gets
      // groupId 0 and the insert of object 8 gets 7.
      item->object.groupId = item->objId == queue->groupId ? 0 : queue->groupId;
    }
    item = item->next;
  } while (item != queue->items);
}

}  // namespace im

// ===========================================================================
// The apply at commit
// ===========================================================================

namespace {

// Uses the file space stored in the item when there is one, and otherwise asks the inventory by
// object id. The looked-up value is not written back, so sorting may look up the same item again.
int GetFsId(imTxnDesc* d, const InvUpdateItem* item, int32_t* fsId) {
  *fsId = item->object.fsId;
  if (*fsId != 0) return 0;
  int32_t nodeId = 0;
  int rc = ImGetNodeAndFsId(d, item->objId, &nodeId, fsId);
  if (rc != 0) TRACE(TR_IMLOCK, "Error %d getting filespace for action %d.\n", rc, item->action);
  return rc;
}

// Locks are taken before the first change is applied. Ascending order makes transactions that need
// the same file spaces request them in the same sequence, which keeps them from waiting on each
// other in a circle. The queue must not be empty, as the loop reads its first item at once;
// LocalApply checks that.
int LockFilespaces(InvUpdateQueue* q, tmTxnDesc* txn) {
  imTxnDesc* d = ImParticipate(txn);
  if (d == nullptr) {
    OUT_DIAG("Error participating on transaction.\n");
    return IM_INTERNAL;
  }
  InvUpdateItem* sorted = nullptr;
  InvUpdateItem* item = q->items;
  do {
    // Clears the link of an earlier sort, so that a repeated apply does not follow old links.
    item->sortLink = nullptr;
    int32_t fsId = 0;
    if (GetFsId(d, item, &fsId) != 0) {
      OUT_DIAG("Error obtaining itemFsId.~");
      return IM_INTERNAL;
    }
    // Insertion sort through a pointer to the link that would hold the item, so inserting at the
    // front needs no special case. Queued file spaces 5, 2, 5 give the list 2, 5: one item stands
    // for each file space, the first one queued. The queue's own order in next and prev stays as
    // it is.
    InvUpdateItem** at = &sorted;
    bool known = false;
    while (*at != nullptr) {
      int32_t sortedFs = 0;
      if (GetFsId(d, *at, &sortedFs) != 0) {
        OUT_DIAG("Error obtaining sortedFsId.~");
        return IM_INTERNAL;
      }
      if (sortedFs == fsId) {
        known = true;
        break;
      }
      // Being sorted, the list cannot hold this file space beyond the first larger one, so this is
      // the place to insert.
      if (sortedFs > fsId) break;
      at = &(*at)->sortLink;
    }
    if (!known) {
      item->sortLink = *at;
      *at = item;
    }
    item = item->next;
  } while (item != q->items);

  // Derives the lock from the action number: copy type 1 for 0 to 11, 21 and 22, type 2 for 12,
  // 13, 14 and 23, type 4 for 16 to 20. The mode is xixLock except for 10, 11 and 20, which use
  // xLock. A new action needs a branch here as well as a case in ApplyItem, or it is refused.
  for (InvUpdateItem* e = sorted; e != nullptr; e = e->sortLink) {
    int copyType = 0, mode = xixLock;
    uint64_t objId = e->objId;
    int32_t nodeId = e->object.nodeId, fsId = e->object.fsId;
    int a = e->action;
    if (a <= 9) {
      copyType = 1;
    } else if (a == 10 || a == 11) {
      copyType = 1;
      mode = xLock;
      // Group changes are locked through the leader, whose file space was read when the item was
      // queued.
      objId = e->leaderId;
      fsId = e->leaderFsId;
    } else if (a == 12 || a == 14 || a == 23) {
      copyType = 2;
    } else if (a == 13) {
      copyType = 2;
      // The lock request for this action carries the object id alone, without node or file space.
      nodeId = 0;
      fsId = 0;
    } else if (a == 15) {
      // This action takes no lock of its own, though its file space was still resolved during the
      // sort, so a failed lookup would already have ended the call.
      continue;
    } else if (a >= 16 && a <= 19) {
      copyType = 4;
    } else if (a == 20) {
      copyType = 4;
      mode = xLock;
    } else if (a == 21 || a == 22) {
      copyType = 1;
    } else {
      OUT_DIAG("Invalid action (%d) found for locking filespaces.\n", a);
      return IM_INTERNAL;
    }
    // A file space number is passed on together with a node or not at all; without a node, the
    // object id is what remains to identify the target.
    if (nodeId == 0) fsId = 0;
    int rc = ImLockCopyType(txn, nullptr, copyType, nodeId, fsId, objId, mode, __FILE__, __LINE__);
    if (rc != 0) {
      TRACE(TR_IMLOCK, "Unable to lock filespace %d for node %d.\n", fsId, nodeId);
      return rc;
    }
  }
  return 0;
}

int ApplySpaceMg(InvUpdateQueue* q, InvUpdateItem* it, tmTxnDesc* txn) {
  const InvObjDesc& o = it->object;
  const char* extId = it->extId.text;
  int32_t extLength = it->extId.length;
  switch (it->action) {
    case QA_SPACEMG_INSERT: {
      // The value-initialised structure leaves members not set below at zero.
      ImSpaceMgInsert f{};
      f.transaction = txn;
      f.nodeId = o.nodeId;
      f.fsId = o.fsId;
      f.extId = extId;
      f.extIdLength = extLength;
      f.objId = it->objId;
      f.domain = it->domain;
      f.size = it->size;
      f.objInfo = it->objInfo.text;
      f.objInfoLength = it->objInfo.length;
      f.fileName = it->fileName.text;
      f.fileNameLength = it->fileName.length;
      f.mcId = it->mcId;
      // The insert date is the queue's date, not one stored in the item, unlike the imports, which
      // bring their own.
      f.insDate = q->txnDate;
      f.hdrSize = static_cast<int16_t>(it->hdrSize);
      return imInsertSpaceMg(&f);
    }
    case QA_SPACEMG_REBIND: return imRebindSpaceMg(txn, o.nodeId, o.fsId, extId, extLength, it->domain, it->mcId);
    case QA_SPACEMG_DELETE: return imDeleteSpaceMg(txn, o.nodeId, o.fsId, extId, extLength);
    case QA_SPACEMG_OBJINFO:
      return imUpdateSpaceMgObjInfo(txn, o.nodeId, o.fsId, extId, extLength, it->objInfo.text, it->objInfo.length);
    // Reached for the alias change: ApplyItem sends five actions here and the other four have
    // their own case.
    default:
      return imUpdateSpaceMgAlias(txn, o.nodeId, o.fsId, extId, extLength, it->fileName.text, it->fileName.length);
  }
}

// The import session's queue carries no domain handle: the node's domain is
// opened for the change.
int ApplyImport(InvUpdateItem* it, tmTxnDesc* txn) {
  // Opens the domain of the item's node, runs the import and closes the domain again whether or
  // not the import succeeded. A domain that cannot be opened gives IM_NO_DESTINATION before
  // anything is imported.
  uint32_t domain = 0;
  if (pmOpenDomain(it->object.nodeId, &domain) != 0) {
    OUT_DIAG("Could not open the policy domain of node %d for an imported object.~", it->object.nodeId);
    return IM_NO_DESTINATION;
  }
  int rc;
  if (it->action == QA_IMPORT_ARCHIVE) {
    rc = imImportArchive(txn, &it->object, it->objId, domain, it->size, it->owner.text, it->owner.length,
                         it->description.text, it->description.length, it->objInfo.text, it->objInfo.length,
                         it->mcId, it->insDate, it->archiveFlag);
  } else {
    rc = imImportBackup(txn, &it->object, it->objId, domain, it->size, it->owner.text, it->owner.length,
                        it->objInfo.text, it->objInfo.length, it->mcId, it->insDate, it->deactDate, it->hdrSize,
                        &it->importKey, it->limits, it->action == QA_IMPORT_DEACTIVATE);
  }
  pmCloseDomain(domain);
  return rc;
}

// Hands one item to the routine that carries out its action and returns that routine's code. The
// strings passed on point into the item, so it must stay queued until the call is over. Changes
// that name their requester use the queue's node and owner, which is why imUpdateInventory sets
// those first.
int ApplyItem(InvUpdateQueue* q, InvUpdateItem* it, tmTxnDesc* txn) {
  InvObjDesc& o = it->object;
  switch (it->action) {
    case QA_BACKUP_INSERT:
      return imInsertBackup(txn, &o, it->objId, it->domain, it->size, it->owner.text, it->owner.length,
                            it->objInfo.text, it->objInfo.length, it->mcId, q->txnDate, it->hdrSize, it->spare,
                            it->hasAttr ? &it->attr : nullptr, it->attrStr1.given ? it->attrStr1.text : nullptr,
                            it->attrStr1.length, it->attrStr2.given ? it->attrStr2.text : nullptr,
                            it->attrStr2.length);
    case QA_BACKUP_REBIND: return imRebindBackup(txn, &o, it->domain, it->mcId, q->txnDate);
    case QA_BACKUP_RENAME:
      return imRenameBackup(txn, &o, it->second.hlName, it->second.hlLength, it->second.llName, it->second.llLength,
                            q->nodeId, q->ownerName, static_cast<int32_t>(std::strlen(q->ownerName)));
    case QA_BACKUP_MERGE:
    case QA_BACKUP_MERGE_FORCED:
      return imMergeBackup(txn, &o, &it->second, it->domain, q->nodeId, q->ownerName,
                           static_cast<int32_t>(std::strlen(q->ownerName)), it->action == QA_BACKUP_MERGE_FORCED);
    case QA_BACKUP_OBJECT_DELETE:
      return imDeleteBackup(txn, it->objId, it->domain, q->txnDate, q->nodeId, q->ownerName,
                            static_cast<int32_t>(std::strlen(q->ownerName)));
    case QA_BACKUP_DELETE: {
      // A definite type needs one deactivation, and IM_NO_ACTIVE is then reported to the caller,
      // unlike for type 0 below.
      if (o.objType != 0) return imDeactivateBackup(txn, &o, it->domain, q->txnDate);
      // Type 0 names both the file and the directory of that name.
      InvObjDesc typed = o;
      typed.objType = 2;
      int rc = imDeactivateBackup(txn, &typed, it->domain, q->txnDate);
      // IM_NO_ACTIVE for type 2 is no reason to stop, as the name may exist as type 1 only.
      // Another error ends the delete before type 1 is tried.
      if (rc != 0 && rc != IM_NO_ACTIVE) return rc;
      typed = o;
      typed.objType = 1;
      rc = imDeactivateBackup(txn, &typed, it->domain, q->txnDate);
      // Having no active object is not an error for type 0, so the delete succeeds even if neither
      // type was found.
      return rc == IM_NO_ACTIVE ? 0 : rc;
    }
    case QA_BACKUP_OWNER: return imUpdateBackupOwner(txn, &o, it->owner.text, it->owner.length);
    case QA_BACKUP_OBJINFO: return imUpdateBackupObjInfo(txn, &o, it->objInfo.text, it->objInfo.length);
    case QA_BACKUP_ATTRS:
      return imUpdateBackupAttrs(txn, &o, it->hasAttr ? &it->attr : nullptr, it->owner.given ? it->owner.text : nullptr,
                                 it->owner.length, it->objInfo.given ? it->objInfo.text : nullptr,
                                 it->objInfo.length, it->attrStr1.given ? it->attrStr1.text : nullptr,
                                 it->attrStr1.length, it->attrStr2.given ? it->attrStr2.text : nullptr,
                                 it->attrStr2.length);
    case QA_GROUP_ASSIGN:
    case QA_GROUP_REMOVE: {
      uint64_t* members = nullptr;
      if (it->memberCount > 0) {
        // An aligned copy of the member ids, which may lie at an odd address inside the item. It
        // is freed after the group call whatever that returns; with no members a null pointer is
        // passed.
        members = static_cast<uint64_t*>(PK_ALLOC(sizeof(uint64_t) * static_cast<size_t>(it->memberCount)));
        if (members == nullptr) return IM_NO_MEMORY;
        std::memcpy(members, it->members, sizeof(uint64_t) * static_cast<size_t>(it->memberCount));
      }
      int rc = it->action == QA_GROUP_ASSIGN
                   ? imBackupGroupAssign(txn, o.nodeId, it->owner.text, it->owner.length, it->groupType,
                                         it->leaderId, it->memberCount, members)
                   : imBackupGroupRemove(txn, o.nodeId, it->owner.text, it->owner.length, it->groupType,
                                         it->leaderId, it->memberCount, members);
      if (members != nullptr) PK_FREE(members);
      return rc;
    }
    case QA_ARCHIVE_INSERT:
      return imInsertArchive(txn, &o, it->objId, it->domain, it->size, it->owner.text, it->owner.length,
                             it->description.text, it->description.length, it->objInfo.text, it->objInfo.length,
                             it->mcId, q->txnDate, it->hdrSize, it->archiveFlag);
    case QA_ARCHIVE_RENAME:
      return imRenameArchive(txn, it->objId, &it->second, q->nodeId, q->ownerName,
                             static_cast<int32_t>(std::strlen(q->ownerName)));
    case QA_ARCHIVE_OBJECT_DELETE:
      return imDeleteArchive(txn, it->objId, q->nodeId, q->ownerName, static_cast<int32_t>(std::strlen(q->ownerName)));
    case QA_ARCHIVE_DATE:
      return imUpdateArchiveDate(txn, it->objId, q->txnDate, q->nodeId, q->ownerName,
                                 static_cast<int32_t>(std::strlen(q->ownerName)));
    case QA_SPACEMG_INSERT:
    case QA_SPACEMG_REBIND:
    case QA_SPACEMG_DELETE:
    case QA_SPACEMG_OBJINFO:
    case QA_SPACEMG_ALIAS: return ApplySpaceMg(q, it, txn);
    case QA_IMPORT_BACKUP:
    case QA_IMPORT_DEACTIVATE:
    case QA_IMPORT_ARCHIVE: return ApplyImport(it, txn);
    default:
      OUT_DIAG("Invalid action (%d) found for inventory update.\n", it->action);
      return IM_INTERNAL;
  }
}

// Locks first, then applies the items in the order they were queued, not in the sorted lock order,
// so a later change sees the effect of an earlier one. The first error ends the loop; changes
// already applied are not undone here, so the transaction's owner has to deal with them.
int LocalApply(InvUpdateQueue* q, tmTxnDesc* txn) {
  if (q->items == nullptr) return 0;
  int rc = LockFilespaces(q, txn);
  if (rc != 0) {
    TRACE(TR_IMLOCK, "Locking filespaces failed with rc %d\n", rc);
    return rc;
  }
  InvUpdateItem* it = q->items;
  do {
    if (it->action < 0 || it->action > QA_LAST) {
      OUT_DIAG("Invalid action (%d) found for inventory update.\n", it->action);
      return IM_INTERNAL;
    }
    rc = ApplyItem(q, it, txn);
    int a = it->action;
    // An undefined file space is reported as IM_NOT_FOUND, except for actions 2, 3, 4, 21 and 23,
    // which keep the specific code. Action 5 thus returns IM_NOT_FOUND where action 21 returns
    // IM_FS_NOT_DEFINED.
    if (rc == IM_FS_NOT_DEFINED && a != 2 && a != 3 && a != 4 && a != 21 && a != 23) rc = IM_NOT_FOUND;
    if (rc == IM_DUPLICATE) {
      if (a != QA_BACKUP_RENAME) OUT_DIAG("Duplicate object encountered during import or rename.~");
      return rc;
    }
    if (rc != 0) return rc;
    it = it->next;
  } while (it != q->items);
  return 0;
}

// Translates the answer of SendNetworkQueue into the codes that a local apply uses, so callers
// need not know which way the queue went. An answer without a case, 3 for example, becomes
// IM_INTERNAL.
int MapSendResult(int rc) {
  switch (rc) {
    case 0: return 0;
    case 2: return IM_NOT_FOUND;
    case 4: return IM_NO_ACTIVE;
    case 15: return 36;
    case 16: return IM_LOG_FULL;
    case 17: return IM_DB_FULL;
    case 20: return IM_FS_NOT_DEFINED;
    case 24: return 2;
    case 31: return IM_ALREADY_IN_GROUP;
    case 32: return IM_DUPLICATE;
    // The database server answers a missing base with 45 and a refused
    // merge with 1; 44 is kept for the refused merge.
    case 45: return IM_NO_BASE;
    case 44: return IM_MERGE_REFUSED;
    default: return IM_INTERNAL;
  }
}

}  // namespace

// The commit entry point: it brings the queue's identity up to date, then sends it or applies it.
// The items stay in the queue afterwards, and freeing them is left to imDestroyUpdateQueue.
int imUpdateInventory(void* q, SessionDescriptor* session, tmTxnDesc* transaction) {
  InvUpdateQueue* queue = AsQueue(q);
  if (queue == nullptr) return 0;
  if (session != nullptr) {
    queue->nodeId = session->nodeId;
    // Cleared first because the new owner may be shorter: writing "bob" over "alice" would
    // otherwise leave "bobce", and strlen in the apply step would read that.
    std::memset(queue->ownerName, 0, sizeof queue->ownerName);
    std::memcpy(queue->ownerName, session->owner, strnlen(session->owner, kOwnerMax));
    queue->groupType = session->groupType;
    queue->groupId = session->groupLeaderId;
  }
  // A transaction given here replaces the one from creation; null keeps the earlier one.
  if (transaction != nullptr) queue->transaction = transaction;
  // Set before the outcome is known, so it records that an apply was attempted, not that it
  // succeeded.
  queue->applied = 1;
  // The server role holds the catalogue itself: a queue that a session of
  // the server role created is applied here, never sent.
  if (queue->session != nullptr && !pkIsServerRole()) {
    int rc = SendNetworkQueue(queue, queue->transaction);
    return MapSendResult(rc);
  }
  // Without a transaction there is nothing to apply under, so a queue with items is refused, while
  // an empty one still succeeds.
  if (queue->transaction == nullptr) return queue->items == nullptr ? 0 : IM_NO_MEMORY;
  return LocalApply(queue, queue->transaction);
}
