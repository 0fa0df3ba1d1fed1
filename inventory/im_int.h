// Inside the inventory: the anchor, the per-transaction descriptor, the
// table names and the helpers that several files of the component share.
#pragma once

#include <cstdint>

#include "inventory/im.h"
#include "inventory/im_bkqry.h"
#include "inventory/im_views.h"
#include "inventory/im_xi.h"
#include "kernel/date.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "table/tb.h"

struct tmTxnDesc;

// A file-space lock that ImLockCopyType took in a transaction.
struct imFsLock {
  int32_t nodeId;
  int32_t fsId;
  int mode;
  imFsLock* next;
};

namespace im {

// Commits a transaction, its id read first for the messages: 0, 21 after
// message 2183 (rolled back) or 19 after 107 (inventory/im_txn.cpp).
int CommitTxn(tmTxnDesc* transaction);

// A command's answer to the code `rc` of an authority check: 0 when it
// passed, else RC_NOAUTH after message 2035 (15) or RC_ERROR after 2032
// (inventory/im_objrange.cpp).
int AuthorityAnswer(int rc, const char* command, const char* admin);

// The server role's object-id source (ids from blocks reserved in the
// "IMGAKEY" row): 0 and the id, or an inventory code.
int LocalAssignObjId(uint64_t* objId);

// Where an object's data lies (zeros while the bitfile layer places none);
// `shared` follows the shared data of the object when that is switched on:
// 0 or 19.
int RetrieveOrder(tmTxnDesc* transaction, uint64_t objId, RestoreOrder* order, bool shared);

// The compression mark.
int ImSetHWMCompression(uint64_t objId);
int ImSetUnknownHWMCompression();
// An imported object may carry any id: a set mark becomes unknown. 0, or 19
// after a diagnostic.
int ImForgetCompressionForImport();

}  // namespace im

// Locks and participation: the copy type's locks, the transaction's version
// gaps, the vote and the end.
int ImLockCopyType(tmTxnDesc* transaction, imTxnDesc** descriptor, int copyType, int32_t nodeId, int32_t fsId,
                   uint64_t objId, int mode, const char* file, int line);
// The transaction's empty key ranges of "Backup.Objects" are forgotten (any
// change other than a plain backup insert may fill them); the free at the
// descriptor's end.
void ImForgetVersionGaps(imTxnDesc* descriptor);
void ImForgetVersionGaps(tmTxnDesc* transaction);
void ImFreeVersionGaps(imTxnDesc* descriptor);
int imPrepareTxn(tmTxnDesc* transaction, void* descriptor, int distributed);
int imEndTxn(tmTxnDesc* transaction, void* descriptor, int outcome);
