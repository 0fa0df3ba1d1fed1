// The storage agent's commit of an update queue: one InvOpEntry per item
// behind the client verbs of the session's batch, the whole batch sent to
// the database server in one exchange.
#include <cstring>

#include "inventory/im_queue.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "policy/pm.h"
#include "contract/sm.h"
#include "table/tb.h"

using namespace im;

namespace {

constexpr int kVarArea = tb::TB_INVOP_MAX - tb::TB_INVOP_FIXED;

// The network action of a queue action; 0 for one that cannot travel.
uint32_t NetAction(int action) {
  static const uint32_t kMap[16] = {1, 2, 3, 4, 4, 5, 6, 7, 8, 9, 19, 20, 10, 11, 12, 13};
  return action >= 0 && action < 16 ? kMap[action] : 0;
}

bool SendsDomain(int a) { return a == 0 || a == 1 || a == 3 || a == 4 || a == 5 || a == 6 || a == 12 || a == 14; }
bool SendsOwner(int a) { return a == 1 || a == 2 || a == 3 || a == 4 || a == 5 || a == 7 || a == 8 || a == 10 ||
                                a == 11 || a == 13 || a == 14 || a == 15; }

const unsigned char* Bytes(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

// The entry of one item: 0 with *fields set (its strings point into the
// item, the queue and `domain`), or 19 after a diagnostic.
int Fields(const InvUpdateQueue* q, const InvUpdateItem* it, tmTxnDesc* txn, char* domain, tb::InvOpEntryFields* f) {
  tmidx index = tmGetTmidx(txn);
  int a = it->action;
  uint32_t net = NetAction(a);
  if (net == 0) {
    OUT_DIAG("Unsupported operation type %d.~", a);
    return IM_INTERNAL;
  }
  *f = tb::InvOpEntryFields{};
  f->format = tb::TB_INVOP_FORMAT;
  f->operation = net;
  f->nodeId = static_cast<uint32_t>(q->nodeId);
  f->index = index;
  if (SendsDomain(a)) {
    // An archive deletion is queued without a domain: it names the node's
    // own.
    if (a == QA_ARCHIVE_OBJECT_DELETE && it->domain == 0) {
      if (pmDomainNameForNode(txn, q->nodeId, domain) != 0) {
        OUT_DIAG("No policy domain name for node %d of an inventory change.~", q->nodeId);
        return IM_INTERNAL;
      }
    } else if (pmGetDomainName(it->domain, domain) != 0) {
      OUT_DIAG("No policy domain name for handle %u of an inventory change.~", it->domain);
      return IM_INTERNAL;
    }
    f->flagsA |= tb::TB_INVOP_A_DOMAIN;
    f->domain = Bytes(domain);
    f->domainLength = static_cast<uint16_t>(strnlen(domain, PM_NAME_MAX));
  }
  if (SendsOwner(a)) {
    f->flagsB |= tb::TB_INVOP_B_OWNER;
    f->owner = Bytes(q->ownerName);
    f->ownerLength = static_cast<uint16_t>(strnlen(q->ownerName, kOwnerMax));
  }
  if (a == QA_BACKUP_INSERT || a == QA_ARCHIVE_INSERT || a == QA_BACKUP_OBJECT_DELETE) {
    f->flagsA |= tb::TB_INVOP_A_OBJECT_ID;
    f->objectHigh = static_cast<uint32_t>(it->objId >> 32);
    f->objectLow = static_cast<uint32_t>(it->objId);
  }
  if (a == QA_BACKUP_INSERT || a == QA_ARCHIVE_INSERT) {
    if (a == QA_BACKUP_INSERT && it->object.groupType != 0) {
      f->flagsA |= tb::TB_INVOP_A_GROUP;
      f->groupType = it->object.groupType;
      f->group1 = static_cast<uint32_t>(it->object.groupId >> 32);
      f->group2 = static_cast<uint32_t>(it->object.groupId);
    }
    if (it->size != 0) {
      f->flagsA |= tb::TB_INVOP_A_VALUE64;
      f->value64First = static_cast<uint32_t>(it->size >> 32);
      f->value64Second = static_cast<uint32_t>(it->size);
    }
    f->flagsA |= tb::TB_INVOP_A_VALUE2 | tb::TB_INVOP_A_VALUE4;
    f->value2 = it->hdrSize;
    f->value4 = it->spare;
  }
  if (a == QA_BACKUP_INSERT) {
    if (it->hasAttr) {
      f->flagsA |= tb::TB_INVOP_A_OPTIONAL4;
      f->optional4 = it->attr;
    }
    if (it->attrStr1.given) {
      f->flagsB |= tb::TB_INVOP_B_STRING1;
      f->string1 = Bytes(it->attrStr1.text);
      f->string1Length = static_cast<uint16_t>(it->attrStr1.length);
    }
    if (it->attrStr2.given) {
      f->flagsB |= tb::TB_INVOP_B_STRING2;
      f->string2 = Bytes(it->attrStr2.text);
      f->string2Length = static_cast<uint16_t>(it->attrStr2.length);
    }
    f->backupFlag = it->object.hdrForm;
  }
  if (a == QA_BACKUP_MERGE || a == QA_BACKUP_MERGE_FORCED) {
    f->flagsB |= tb::TB_INVOP_B_MERGE;
    f->merge = it->mergeFlag;
  }
  if (a == QA_ARCHIVE_INSERT) f->archiveFlag = it->archiveFlag;
  // The strings must fit the entry's variable area: an item that needs more
  // is refused before anything is queued.
  int64_t strings = static_cast<int64_t>(f->domainLength) + f->ownerLength +
                    (a == QA_BACKUP_INSERT ? static_cast<int64_t>(it->attrStr1.length) + it->attrStr2.length : 0);
  if (strings > kVarArea) {
    OUT_DIAG("Inventory change %d of object %u.%u needs %lld bytes of strings; an entry carries %d.~", a,
             static_cast<unsigned>(it->objId >> 32), static_cast<unsigned>(it->objId),
             static_cast<long long>(strings), kVarArea);
    return IM_INTERNAL;
  }
  return 0;
}

}  // namespace

namespace im {

int SendNetworkQueue(InvUpdateQueue* q, tmTxnDesc* txn) {
  PK_ASSERT(q->session != nullptr, "sessP != NULL");
  if (q->items == nullptr) return 0;
  if (txn == nullptr) return IM_INTERNAL;
  tb::InvOpEntryFields f;
  char domain[PM_NAME_SIZE];
  // Every item is checked first, so a queue that cannot travel whole puts
  // no entry into the batch.
  InvUpdateItem* it = q->items;
  do {
    std::memset(domain, 0, sizeof domain);
    int rc = Fields(q, it, txn, domain, &f);
    if (rc != 0) return rc;
    it = it->next;
  } while (it != q->items);

  auto* entry = static_cast<unsigned char*>(PK_ALLOC(tb::TB_INVOP_MAX));
  if (entry == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "InvOpEntry", tb::TB_INVOP_MAX);
    return IM_NO_MEMORY;
  }
  it = q->items;
  do {
    std::memset(entry, 0, tb::TB_INVOP_MAX);
    std::memset(domain, 0, sizeof domain);
    int rc = Fields(q, it, txn, domain, &f);
    if (rc == 0 && tb::BuildInvOpEntry(f, entry, tb::TB_INVOP_MAX) < 0) rc = IM_INTERNAL;
    if (rc == 0 && (rc = smQueueInBatch(entry, q->session)) != 0)
      TRACE(TR_DBNETDB, "SendNetworkQueue:  Error %d queueing to sess queue.\n", rc);
    if (rc != 0) {
      PK_FREE(entry);
      return rc;
    }
    it = it->next;
  } while (it != q->items);

  tmIncreaseProcessCount(txn);
  tmidx index = tmGetTmidx(txn);
  int rc = smFlushSessQueue(q->session, index.word0, index.word1);
  tmDecreaseProcessCount(txn);
  PK_FREE(entry);
  TRACE(TR_DBNETDB, "SendNetworkQueue:  Result from operation %d.\n", rc);
  return rc;
}

}  // namespace im
