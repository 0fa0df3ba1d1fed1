// The objects of a no-query restore: whether an object found on a volume
// belongs to the restore (its point in time, the bases of delta groups, the
// subdirectory modes and the object types asked for), the descriptor queued
// for the session, and the session's access test before it sends one.
#include "inventory/im_restsel.h"

#include <cstring>

#include "inventory/im_access.h"
#include "inventory/im_backup.h"
#include "inventory/im_int.h"
#include "inventory/im_restore.h"
#include "kernel/out.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "table/tb.h"

using namespace im;

namespace {

// Columns of "Backup.Objects".
enum BackupCol {
  // The values index the column array of a fetched row directly, so they must follow the table's
  // column order. Position 15 has no name here.
  kBkNode = 0,
  kBkFs = 1,
  kBkState = 2,
  kBkType = 3,
  kBkHl = 4,
  kBkLl = 5,
  kBkCg = 6,
  kBkObjId = 7,
  kBkInsDate = 8,
  kBkDeactDate = 9,
  kBkObjInfo = 10,
  kBkOwner = 11,
  kBkMc = 12,
  kBkAttr = 13,
  kBkAttrStr1 = 14,
  kBkGroupType = 16,
  kBkGroupId = 17,
};

constexpr int kSpaceManCols = 12;
constexpr int kSpaceManFileName = 8;
constexpr int kStateActive = 1;
constexpr int kStateInactive = 2;
constexpr int kTypeDirectory = 1;
constexpr int kTypeFile = 2;
constexpr int kTypeImage = 5;
constexpr int kGroupDelta = 1;
constexpr int kGroupNoRestore = 255;
// These are compared with the object type of the request, while the kType values are compared with
// the type stored in the row. Some numbers coincide, but the two sets are separate.
constexpr int kWantDirectories = 1;
constexpr int kWantFiles = 2;
constexpr int kWantImages = 5;

uint32_t Hi(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
uint32_t Lo(uint64_t v) { return static_cast<uint32_t>(v); }
// The low half is passed first. 0x0000000100000002 gives a low half of 2 and a high half of 1.
HiLo64 ToHiLo(uint64_t v) { return HiLo64{Lo(v), Hi(v)}; }

struct Bytes {
  const char* text;
  uint32_t length;
};
Bytes TextOf(const ColumnVector& c) {
  // A column that is not a string, or has no pointer, reads as empty text, so callers need no null
  // test. Otherwise the result borrows the column's bytes and is valid only as long as the row's
  // buffer.
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return Bytes{"", 0};
  return Bytes{static_cast<const char*>(c.pointer), c.value};
}

bool HasPit(const RestoreCtl* ctl) { return ctl->pitDate.year != DATE_NONE_YEAR; }

// The first high-level and low-level patterns of the request.
Bytes FirstName(int32_t count, const RestoreName* list) {
  // Only entry 0 of a list is read. A missing list or text gives an empty pattern, never a null
  // pointer.
  if (count < 1 || list == nullptr || list[0].text == nullptr) return Bytes{"", 0};
  return Bytes{list[0].text, static_cast<uint32_t>(list[0].length)};
}
Bytes HlPattern(const RestoreCtl* ctl) { return FirstName(ctl->patternCount, ctl->hlPatterns); }
Bytes LlPattern(const RestoreCtl* ctl) { return FirstName(ctl->patternCount, ctl->llPatterns); }

// Whether the version's names and type fit the request: 0, or 8.
int MatchNames(const RestoreCtl* ctl, int type, Bytes hl, Bytes ll) {
  Bytes hp = HlPattern(ctl), lp = LlPattern(ctl);
  // An object with an empty low-level name never matches here. If it is a directory, the
  // subdirectory rules below can still take it.
  bool matches = ll.length > 0 && Match(hl.text, static_cast<int>(hl.length), hp.text, static_cast<int>(hp.length)) &&
                 Match(ll.text, static_cast<int>(ll.length), lp.text, static_cast<int>(lp.length));
  // Once both names match, the type alone decides. A matching directory in a request for files is
  // refused here and does not go on to the subdirectory rules.
  if (matches) {
    if (type == kTypeDirectory && ctl->objType == kWantFiles) {
      TRACE(TR_NQR, "ProcessObject: object is a dir but we are looking for files\n");
      return IM_NOT_FOUND;
    }
    if (type == kTypeFile && ctl->objType == kWantDirectories) {
      TRACE(TR_NQR, "ProcessObject: object is a file but we are looking for dirs\n");
      return IM_NOT_FOUND;
    }
    if (type == kTypeImage && ctl->objType != kWantImages) {
      TRACE(TR_NQR, "ProcessObject: object is an image but we are not looking for images\n");
      return IM_NOT_FOUND;
    }
    // Refused whatever object type the request asks for.
    if (type == 11 || type == 12) {
      TRACE(TR_NQR, "ProcessObject: object is an image base or delta\n");
      return IM_NOT_FOUND;
    }
    return 0;
  }
  // A directory on the way to what the pattern names is restored too.
  if (type == kTypeDirectory) {
    // Reached only by directories whose own names did not match. The requested object type plays
    // no part, and a subdirectory mode other than 1 or 2 takes none of them.
    if (ctl->subdirMode == 1 && MatchTopDir(hl.text, static_cast<int>(hl.length), ll.text,
                                            static_cast<int>(ll.length), hp.text, static_cast<int>(hp.length)))
      return 0;
    if (ctl->subdirMode == 2 && MatchPath(hl.text, static_cast<int>(hl.length), ll.text, static_cast<int>(ll.length),
                                          hp.text, static_cast<int>(hp.length), static_cast<char>(ctl->dirDelim)))
      return 0;
  }
  TRACE(TR_NQR, "ProcessObject: no match\n");
  return IM_NOT_FOUND;
}

// The space-management row of an external id: 0 with the row, or 19.
int GetSpaceMgRow(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, Bytes extId, ColumnVector* row, void* buffer,
                  int size) {
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kSpaceManObjects, &h);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kSpaceManObjects);
    return IM_INTERNAL;
  }
  // The four columns set below are the search key: node, file space, active state and external id.
  // The rest start zeroed for the look-up to fill.
  std::memset(row, 0, sizeof(ColumnVector) * kSpaceManCols);
  Int32(row[0], nodeId);
  Int32(row[1], fsId);
  Int8(row[2], kStateActive);
  Text(row[3], extId.text, static_cast<int>(extId.length));
  // A row that does not exist is treated like any other failure. ProcessObject then gives up the
  // object instead of queuing it without its space-management name.
  if (tbAbbrev(h, row, 4, buffer, size) != TB_OK) {
    OUT_DIAG("Primary row for SPACEMG object not found.\n");
    return IM_INTERNAL;
  }
  return 0;
}

objectDescriptor* NewDescriptor() {
  auto* d = static_cast<objectDescriptor*>(PK_ALLOC(sizeof(objectDescriptor)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "objectDescriptor", static_cast<int>(sizeof(objectDescriptor)));
    return nullptr;
  }
  // Zeroing matters beyond tidiness: a null data pointer lets imFreeObjectDescriptor take a
  // half-built descriptor, and an object outside a delta group keeps grouped and groupLeader at 0.
  std::memset(d, 0, sizeof(objectDescriptor));
  d->format = 1;
  return d;
}

// Appends `length` bytes at `*at` of the data block and gives their place.
void Pack(unsigned char* data, uint32_t* at, const void* bytes, uint32_t length, uint32_t* offset, uint32_t* len) {
  *offset = *at;
  *len = length;
  // An empty text copies nothing but still gets an offset, that of the next text. The block's size
  // is not tested here, so the caller must have allocated the sum of all lengths it packs.
  if (length > 0) std::memcpy(data + *at, bytes, length);
  *at += length;
}

}  // namespace

void imQueueDescriptor(RestoreCtl* ctl, objectDescriptor* d) {
  // The mutex covers both the list and its count, which the sender also changes. Adding at the
  // tail keeps sending order, so an end-of-volume marker queued after a volume's objects is also
  // sent after them. The queue owns the descriptor from here on.
  pkAcquireMutex(&ctl->ctlMutex);
  d->next = nullptr;
  objectDescriptor** tail = &ctl->sendQueue;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = d;
  ++ctl->sendQueueCount;
  pkReleaseMutex(&ctl->ctlMutex);
}


// Scans the group's rows and stops at the first member that the restore itself would want, because
// a delta is of no use without its base. If no member qualifies, the base is not needed for the
// group's sake.
int IsBaseObjectNeeded(tmTxnDesc* txn, RestoreCtl* ctl, uint64_t baseId) {
  TRACE(TR_DELTA, "Scanning group members for deltas on baseObjid=%u:%u\n", Hi(baseId), Lo(baseId));
  imTxnDesc* d = ImParticipate(txn);
  if (d == nullptr) return IM_NO_MEMORY;
  if (OpenHandle(txn, &d->groupsHandle, kBackupGroups) != 0) return IM_INTERNAL;
  ColumnVector low[3] = {}, high[3] = {};
  Int32(low[0], ctl->nodeId);
  Int32(low[1], ctl->fsId);
  Int64(low[2], baseId);
  // Equal low and high bounds on the three leading key columns limit the scan to the rows of this
  // one base.
  high[0] = low[0];
  high[1] = low[1];
  high[2] = low[2];
  int rc = tbSearchBounds(d->groupsHandle, low, 3, 0, high, 3, 0);
  if (rc != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kBackupGroups);
    return IM_INTERNAL;
  }
  bool pit = HasPit(ctl);
  for (;;) {
    ColumnVector member[kGroupsCols] = {};
    unsigned char buffer[64];
    rc = tbFetchNext(d->groupsHandle, member, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, kBackupGroups);
      return IM_INTERNAL;
    }
    uint64_t memberId = GetInt64(member[3]);
    // The base can be listed in its own group. Counting it would let it justify itself.
    if (memberId == baseId) continue;
    // The scan's handle stays with the transaction's descriptor; the
    // member's row is read through the look-up's own handles.
    auto* row = static_cast<BackupRow*>(PK_ALLOC(sizeof(BackupRow)));
    if (row == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "BackupRow", static_cast<int>(sizeof(BackupRow)));
      return IM_NO_MEMORY;
    }
    int lrc = LoadBackupRow(txn, memberId, row);
    // A member whose row cannot be read is reported and passed over. It neither ends the scan nor
    // makes the base needed.
    if (lrc != 0) {
      OUT_DIAG("Error %d getting backup information for object %u:%u.~", lrc, Hi(memberId), Lo(memberId));
      PK_FREE(row);
      continue;
    }
    // The state and both dates are taken out before the row is freed, since the columns point into
    // its buffer.
    int state = tbIntColumn(row->col[kBkState], 0);
    PackedDate ins = GetDate(row->col[kBkInsDate]);
    PackedDate deact = GetDate(row->col[kBkDeactDate]);
    PK_FREE(row);
    // A member inserted after the point in time did not exist then. One inserted exactly at it
    // counts.
    if (pit && CmpDate(ctl->pitDate, ins) < 0) continue;
    if (!pit && state != kStateActive) continue;
    if (state == kStateActive) return 0;
    // Only an inactive member under a point in time gets this far. With a point in time of 10
    // March, a member inserted on 1 March and deactivated on 12 March needs the base; one
    // deactivated at exactly the point in time does not.
    if (CmpDate(deact, ctl->pitDate) > 0) return 0;
  }
  return IM_NOT_FOUND;
}

int ProcessObject(tmTxnDesc* txn, RestoreCtl* ctl, uint64_t bitfileId, uint64_t memberId, int32_t volId,
                  int32_t position, int32_t seqNum, const BackupRowAhead* ahead) {
  // Inside an aggregate, the member's own id finds the backup row. The bitfile id serves only when
  // there is no member.
  uint64_t objId = memberId != 0 ? memberId : bitfileId;
  BackupRow* row = nullptr;
  // Holds a reference to the pointer, so a row allocated further down is freed on every return.
  // The row must last until the texts are packed, because they point into it.
  struct Freer {
    BackupRow*& r;
    ~Freer() {
      if (r != nullptr) PK_FREE(r);
    }
  } freer{row};
  uint64_t objSize = 0;
  int16_t hdrSize = 0;
  int rc = 0;
  const ColumnVector* col = nullptr;
  // A row read ahead stays the caller's: `row` remains null and nothing is freed here. With any
  // other code the row is read below.
  if (ahead != nullptr && ahead->code == 0) {
    col = ahead->col;
    objSize = ahead->objSize;
    hdrSize = ahead->hdrSize;
  } else {
    row = static_cast<BackupRow*>(PK_ALLOC(sizeof(BackupRow)));
    if (row == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "BackupRow", static_cast<int>(sizeof(BackupRow)));
      return IM_NO_MEMORY;
    }
    rc = ImGetBackupRow(txn, objId, row->col, row->buffer, sizeof row->buffer, &objSize, &hdrSize);
    // A bitfile without a backup row is simply not part of the restore, so no message is written.
    if (rc == IM_NOT_FOUND) return IM_NOT_FOUND;
    if (rc != 0) {
      OUT_DIAG("Error %d getting backup information for object %u:%u.~", rc, Hi(objId), Lo(objId));
      return rc;
    }
    col = row->col;
  }
  int type = tbIntColumn(col[kBkType], 0);
  if (type >= 13 && type <= 16) return IM_NOT_FOUND;
  bool isBase = false, isMember = false;
  if (!IsNull(col[kBkGroupType])) {
    int groupType = tbIntColumn(col[kBkGroupType], 0);
    if (groupType == kGroupNoRestore) return IM_NOT_FOUND;
    if (groupType == kGroupDelta) {
      // In a delta group, a null group id marks the base and a set one names the base that a
      // member belongs to.
      if (IsNull(col[kBkGroupId])) isBase = true;
      else isMember = true;
    }
  }
  int state = tbIntColumn(col[kBkState], 0);
  bool pit = HasPit(ctl);
  // Without a point in time only active versions qualify, but an inactive base passes for now
  // because an active delta may still depend on it. The member scan below settles that.
  if (!pit && !isBase && state != kStateActive) return IM_NOT_FOUND;
  Bytes hl = TextOf(col[kBkHl]), ll = TextOf(col[kBkLl]);
  if ((rc = MatchNames(ctl, type, hl, ll)) != 0) return rc;
  PackedDate ins = GetDate(col[kBkInsDate]);
  if (pit && CmpDate(ctl->pitDate, ins) < 0) return IM_NOT_FOUND;
  if (isBase) {
    // This scan reads a row per member, so it comes after the cheaper tests of type, state, name
    // and insert date.
    rc = IsBaseObjectNeeded(txn, ctl, objId);
    if (rc == IM_NOT_FOUND) {
      // A base no member needs is judged as an ordinary object from here on, so it can still be
      // restored on its own state and dates.
      isBase = false;
      if (!pit && state != kStateActive) return IM_NOT_FOUND;
    } else if (rc != 0) {
      return rc;
    }
  }
  // An inactive version is restored when it was still active at the point
  // in time: deactivated after it.
  if (state == kStateInactive && !isBase && !(pit && CmpDate(ctl->pitDate, GetDate(col[kBkDeactDate])) < 0)) {
    // A version deactivated at exactly the point in time also ends here, since only a strictly
    // later deactivation passes.
    TRACE(TR_NQR, "ProcessObject: non-base file deactivatged before pitdate\n");
    return IM_NOT_FOUND;
  }

  objectDescriptor* d = NewDescriptor();
  if (d == nullptr) return IM_NO_MEMORY;
  d->kind = IM_DESC_OBJECT;
  d->nodeId = tbIntColumn(col[kBkNode], 0);
  d->fsId = tbIntColumn(col[kBkFs], 0);
  d->objType = static_cast<uint8_t>(type);
  d->state = static_cast<uint8_t>(state);
  if (isBase) {
    d->objType = IM_DESC_DELTA_BASE;
    d->grouped = 1;
    // A base names itself as leader and a member names its base, so the whole group carries the
    // same leader id.
    d->groupLeader = ToHiLo(objId);
  } else if (isMember) {
    d->objType = IM_DESC_DELTA_MEMBER;
    d->grouped = 1;
    d->groupLeader = ToHiLo(GetInt64(col[kBkGroupId]));
  }
  d->cgId = tbIntColumn(col[kBkCg], 0);
  d->mcId = tbIntColumn(col[kBkMc], 0);
  d->objId = ToHiLo(objId);
  d->memberOf = ToHiLo(memberId);
  d->volId = volId;
  d->volOffset = position;
  d->seqNum = seqNum;
  d->objSize = ToHiLo(objSize);
  d->hdrLen = static_cast<uint16_t>(hdrSize);
  d->attr = IsNull(col[kBkAttr]) ? 0 : col[kBkAttr].value;
  pkAcquireMutex(&ctl->ctlMutex);
  // The halves are joined before adding so that a carry reaches the high one: low 0xFFFFFFFF plus
  // 1 gives high 1, low 0. The mutex is needed because BatchTest reads and resets this total.
  uint64_t batch = (static_cast<uint64_t>(ctl->batchBytes.hi) << 32 | ctl->batchBytes.lo) + objSize;
  ctl->batchBytes = ToHiLo(batch);
  pkReleaseMutex(&ctl->ctlMutex);
  TRACE(TR_NQR, "ProcessObjects: New Batch Size is %d.%d\n", static_cast<int>(Hi(batch)), static_cast<int>(Lo(batch)));

  Bytes extId = TextOf(col[kBkAttrStr1]);
  Bytes smName{"", 0};
  ColumnVector smRow[kSpaceManCols];
  unsigned char smBuffer[TB_ROW_BUFFER_SIZE];
  if (extId.length > 0 && ctl->spaceMgWanted == 1) {
    rc = GetSpaceMgRow(txn, d->nodeId, d->fsId, extId, smRow, smBuffer, sizeof smBuffer);
    if (rc != 0) {
      OUT_DIAG("Error %d getting space man information for object (%u %u).~", rc, Hi(objId), Lo(objId));
      imFreeObjectDescriptor(d);
      return rc;
    }
    // This text points into smBuffer, which is therefore declared outside the block so that it
    // lasts until the packing.
    smName = TextOf(smRow[kSpaceManFileName]);
  }
  Bytes info = TextOf(col[kBkObjInfo]), owner = TextOf(col[kBkOwner]);
  // The sum must cover exactly what the Pack calls below append. Names of 5 and 4 bytes, two
  // 6-byte dates, 10 bytes of information and an owner of 3 make 34.
  uint32_t size = hl.length + ll.length + 2 * PACKED_DATE_LENGTH + info.length + extId.length + owner.length +
                  smName.length;
  d->data = static_cast<unsigned char*>(PK_ALLOC(size > 0 ? size : 1));
  if (d->data == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "objectDescriptor data storage", static_cast<int>(size));
    imFreeObjectDescriptor(d);
    return IM_NO_MEMORY;
  }
  d->dataLen = size;
  unsigned char insBytes[PACKED_DATE_LENGTH], deactBytes[PACKED_DATE_LENGTH];
  DateToBytes(ins, insBytes);
  if (state == kStateActive) std::memset(deactBytes, 0xFF, sizeof deactBytes);
  else DateToBytes(GetDate(col[kBkDeactDate]), deactBytes);
  // The descriptor has no field for the external id's offset, so this one is dropped. The id is
  // found at objInfoOffset + objInfoLen, which holds only while it is packed right after the
  // object information.
  uint32_t at = 0, extOffset = 0;
  Pack(d->data, &at, hl.text, hl.length, &d->hlOffset, &d->hlLen);
  Pack(d->data, &at, ll.text, ll.length, &d->llOffset, &d->llLen);
  Pack(d->data, &at, insBytes, PACKED_DATE_LENGTH, &d->insDateOffset, &d->insDateLen);
  Pack(d->data, &at, deactBytes, PACKED_DATE_LENGTH, &d->deactDateOffset, &d->deactDateLen);
  Pack(d->data, &at, info.text, info.length, &d->objInfoOffset, &d->objInfoLen);
  Pack(d->data, &at, extId.text, extId.length, &extOffset, &d->extIdLen);
  Pack(d->data, &at, owner.text, owner.length, &d->ownerOffset, &d->ownerLen);
  Pack(d->data, &at, smName.text, smName.length, &d->smDataOffset, &d->smDataLen);
  // Queued last, when every field is filled, because the descriptor may be sent and freed by
  // others once it is in the queue.
  imQueueDescriptor(ctl, d);
  return 0;
}

int imTestRetrieve(tmTxnDesc* txn, const objectDescriptor* d, int32_t nodeId, const char* nodeName,
                   int32_t nodeNameLength, const char* owner, int32_t ownerLength, AccessRuleCache** cache) {
  const char* data = reinterpret_cast<const char*>(d->data);
  // On its own node, a session may have any directory, anything at all if it gives no owner, and
  // otherwise the objects whose owner is byte for byte the same. Everything else, including
  // another owner's object on the same node, goes to the access rules.
  if (d->nodeId == nodeId) {
    if (d->objType == kTypeDirectory) return 0;
    if (owner == nullptr || ownerLength == 0) return 0;
    if (static_cast<uint32_t>(ownerLength) == d->ownerLen && std::memcmp(owner, data + d->ownerOffset, d->ownerLen) == 0)
      return 0;
  }
  // The names are borrowed from the data block and carry no terminating zero, so their lengths
  // must go with them.
  ImAuthObject object{d->nodeId, d->fsId, data + d->hlOffset, static_cast<int32_t>(d->hlLen), data + d->llOffset,
                      static_cast<int32_t>(d->llLen)};
  return ImTestAuth(txn, &object, data + d->ownerOffset, static_cast<int32_t>(d->ownerLen), 1, nodeName,
                    nodeNameLength, owner, ownerLength, cache);
}

objectDescriptor* imNewEndOfVolume(int32_t volId, int32_t volOffset, int32_t seqNum) {
  objectDescriptor* d = NewDescriptor();
  if (d == nullptr) return nullptr;
  d->data = static_cast<unsigned char*>(PK_ALLOC(IM_DESC_MARKER_DATA));
  if (d->data == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "objectDescriptor data storage", static_cast<int>(IM_DESC_MARKER_DATA));
    PK_FREE(d);
    return nullptr;
  }
  std::memset(d->data, 0, IM_DESC_MARKER_DATA);
  d->dataLen = IM_DESC_MARKER_DATA;
  // When the transaction prepares, a sent descriptor of this kind marks the list row with this
  // sequence number and volume as processed.
  d->kind = IM_DESC_END_OF_VOLUME;
  d->volId = volId;
  d->volOffset = volOffset;
  d->seqNum = seqNum;
  return d;
}

// The descriptor is not unlinked from any list, so a caller walking one must read `next` before
// this call.
void imFreeObjectDescriptor(objectDescriptor* d) {
  if (d == nullptr) return;
  if (d->data != nullptr) PK_FREE(d->data);
  PK_FREE(d);
}
